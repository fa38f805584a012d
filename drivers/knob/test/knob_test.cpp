// SPDX-License-Identifier: GPL-2.0-only
// The knob driver loaded into the user-space kernel of kstub/: loading,
// edges, the attribute, the debug messages, every failure and unloading.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "kstub.h"

// C linkage gives the reference the plain symbol name. A mangled C++ name would not match a
// function built as C.
extern "C" void gpio_free(unsigned int gpio);

namespace {

// Makes two owners comparable by content. A null owner becomes "(free)", since building a
// std::string from null is undefined, and comparing the raw pointers would compare addresses.
std::string owner_or_free(const char *owner) { return owner ? owner : "(free)"; }

constexpr const char *kAttrPath = "/sys/devices/knob/power_switch";
// What kstub_set_line() and kstub_fire_irq() are expected to return: 1 is the kernel's
// IRQ_HANDLED, and -1 means that no handler was held, as after an unload.
constexpr int kIrqHandled = 1;
constexpr int kNoHandler = -1;

// One input event reduced to the three values the tests compare; the equality operator is what
// lets EXPECT_EQ compare whole vectors of them.
struct Event {
    unsigned type;
    unsigned code;
    int value;
    bool operator==(const Event &other) const
    {
        return type == other.type && code == other.code && value == other.value;
    }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Event.
// Without it a mismatch would print raw bytes.
void PrintTo(const Event &e, std::ostream *os)
{
    *os << "{" << e.type << ", " << e.code << ", " << e.value << "}";
}

const Event kPress{1, 116, 1};    // EV_KEY KEY_POWER 1
const Event kRelease{1, 116, 0};  // EV_KEY KEY_POWER 0
const Event kSync{0, 0, 0};       // EV_SYN SYN_REPORT 0

using Lines = std::vector<std::string>;
using Events = std::vector<Event>;

// Messages are compared whole, so the blank before the newline belongs to the expected text.
const std::string kInitLog = "tarvitb_init \n";
const std::string kFailedLog = "tarvi_knob_init failed. \n";
const std::string kNoGpioLog = "get power_switch gpio failed\n";
// 37 here, 137 in the interrupt request and 6 in the next message have to agree with what
// kstub_default_config() puts on the board.
const std::string kGpioNumLog = "gpio num = 37\n";
const std::string kMulSelLog = "gpio mul_sel = 6\n";
const std::string kNoDeviceLog = "tarvi_knob_init register knob driver as misc device error\n";

const std::string kAllocCall = "input_allocate_device";
const std::string kRegisterInputCall = "input_register_device tarvi-knob";
const std::string kScriptCall = "script_get_item platform power_switch";
const std::string kClaimCall = "gpio_request 37 power_switch";
// The call and its arguments are one string, so a change to the handler, thread, flags, name or
// dev_id shows up as a mismatch.
const std::string kRequestIrqCall =
    "request_threaded_irq 137 handler=set thread=null flags=0x4003 name=power switch irq dev_id=null";
const std::string kRegisterDeviceCall = "device_register knob";

// The driver as a loadable module on a board that kstub_config describes.
class Knob : public ::testing::Test {
protected:
    // Only fills in the board description. The stub kernel sees it when load() passes it to
    // kstub_reset(), so a test has to change board before it calls load().
    void SetUp() override { kstub_default_config(&board); }

    // The order matters: cleanup is code inside the module, so it has to run before dlclose(), and
    // the checks for leftovers come after both. A test that has already called unload() has
    // cleared loaded, so cleanup does not run twice.
    void TearDown() override
    {
        if (loaded)
            unload();
        // Tested apart from loaded, because a module whose init failed is still open and has to be
        // closed. RTLD_NOLOAD then returns null only if the library has really left the process.
        if (handle) {
            dlclose(handle);
            // the next load must start from fresh static data
            EXPECT_EQ(dlopen(KNOB_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
        }
        // Scans from record 0 and not from mark, so a warning raised before the last start() still
        // fails the test.
        EXPECT_EQ(records(KSTUB_WARN, 0), Lines{});
        EXPECT_EQ(kstub_input_devices_alive(), 0);
        EXPECT_FALSE(kstub_irq_held());
        EXPECT_FALSE(kstub_device_registered());
        // the module's own claim is gone, and any other claim is kept
        EXPECT_FALSE(kstub_gpio_claimed());
        EXPECT_EQ(owner_or_free(kstub_gpio_owner()), owner_or_free(board.line_owner));
    }

    // Opens the module with debug_mask set as on the insmod command line,
    // then runs its init; returns init's result.
    int load(int mask = 0)
    {
        // The records start anew here, before the module runs any code. Together with mark = 0
        // below, this makes the queries after load() cover the whole of init.
        kstub_reset(&board);
        handle = dlopen(KNOB_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            ADD_FAILURE() << dlerror();
            // INT_MIN differs from every result the tests expect (0, -12 and -16), so a module
            // that could not be opened is not taken for a driver error.
            return INT_MIN;
        }
        auto init = reinterpret_cast<int (*)()>(dlsym(handle, "init_module"));
        cleanup = reinterpret_cast<void (*)()>(dlsym(handle, "cleanup_module"));
        param = static_cast<kstub_param *>(dlsym(handle, "__param_debug_mask"));
        if (!init || !cleanup || !param) {
            ADD_FAILURE() << "module entry points or debug_mask missing";
            return INT_MIN;
        }
        // Saved before the mask overwrites it; this is the only chance to see the driver's
        // built-in default.
        initial_debug_mask = *param->value;
        *param->value = mask;
        mark = 0;
        int result = init();
        // Cleanup is owed only after an init that returned 0. As in the kernel, a failed init has
        // to undo its own work, and TearDown() then only closes the library.
        loaded = result == 0;
        return result;
    }

    // Moves the mark first, so that calls() and logs() afterwards show the unload alone. It needs
    // a successful load(), which is what sets cleanup.
    void unload()
    {
        start();
        cleanup();
        loaded = false;
    }

    // Writes straight into the module's variable, as a write to the parameter file would. param is
    // null until load() has found the symbol.
    void set_debug_mask(int mask) { *param->value = mask; }

    // Later queries see only what happens from here on.
    void start() { mark = kstub_record_count(); }

    // Returns the texts of one kind in recording order, from index from on. The caller gives the
    // start, so TearDown() can look at the whole run while logs() and calls() begin at mark.
    static Lines records(kstub_kind kind, size_t from)
    {
        Lines out;
        for (size_t i = from; i < kstub_record_count(); i++)
            if (kstub_record_at(i)->kind == kind)
                out.push_back(kstub_record_at(i)->text);
        return out;
    }

    Lines logs() const { return records(KSTUB_LOG, mark); }
    Lines calls() const { return records(KSTUB_CALL, mark); }

    // Events the driver sent, or only those the input core passed on.
    Events events(bool delivered_only = false) const
    {
        // A repeated press shows the difference: the driver sends it, so events() has kPress and
        // kSync, but the input core drops it, so delivered() is empty.
        Events out;
        for (size_t i = mark; i < kstub_record_count(); i++) {
            const kstub_record *r = kstub_record_at(i);
            if (r->kind == KSTUB_EVENT && (r->delivered || !delivered_only))
                out.push_back({r->type, r->code, r->value});
        }
        return out;
    }
    Events delivered() const { return events(true); }

    // Logs, calls and events together, in the order they happened.
    Lines trace() const
    {
        // Indexed by r->kind, so the order has to follow the values of kstub_kind. A new kind
        // needs an entry here, or the lookup runs past the array.
        static const char *const prefix[] = {"log: ", "event: ", "call: ", "warn: "};
        Lines out;
        for (size_t i = mark; i < kstub_record_count(); i++) {
            const kstub_record *r = kstub_record_at(i);
            std::string line = prefix[r->kind] + std::string(r->text);
            if (r->kind == KSTUB_EVENT && r->delivered)
                line += " delivered";
            out.push_back(line);
        }
        return out;
    }

    // The attribute's text; its result (length or error) in *result.
    static std::string read_attr(long *result = nullptr)
    {
        // The text is taken up to its first NUL, so the stub has to terminate it. An error and an
        // empty attribute both come back as "", and a caller that must tell them apart passes
        // result.
        char buf[KSTUB_PAGE_SIZE];
        long n = kstub_attr_read(kAttrPath, buf, sizeof(buf));
        if (result)
            *result = n;
        return n >= 0 ? std::string(buf) : std::string();
    }

    kstub_config board{};
    kstub_param *param = nullptr;
    // Starts at a value that differs from the expected default of 0, so a load that stopped early
    // cannot pass for one that read it.
    int initial_debug_mask = INT_MIN;
    bool loaded = false;

private:
    void *handle = nullptr;
    void (*cleanup)() = nullptr;
    // Index of the first record that logs(), calls(), events() and trace() look at.
    size_t mark = 0;
};

// The whole trace is compared, so an extra, missing or moved step fails. The line is low so that
// the first report is a press, which the input core passes on; a release at load would not be
// marked as delivered.
TEST_F(Knob, LoadRunsItsStepsInOrder)
{
    board.line_level = 0;
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(trace(), (Lines{
        "log: " + kInitLog,
        "call: " + kAllocCall,
        "call: " + kRegisterInputCall,
        "call: " + kScriptCall,
        "log: " + kGpioNumLog,
        "log: " + kMulSelLog,
        "call: " + kClaimCall,
        "call: " + kRequestIrqCall,
        "event: 1 116 1 delivered",
        "event: 0 0 0 delivered",
        "call: " + kRegisterDeviceCall,
    }));
}

TEST_F(Knob, InputDeviceHasItsIdentityAndOnlyThePowerKey)
{
    ASSERT_EQ(load(), 0);
    kstub_input_info info = kstub_input();
    ASSERT_TRUE(info.registered);
    EXPECT_STREQ(info.name, "tarvi-knob");
    EXPECT_STREQ(info.phys, "tarvitb/input0");
    // 0x19 is BUS_HOST in the kernel's input header.
    EXPECT_EQ(info.bustype, 0x19u);
    EXPECT_EQ(info.vendor, 0x0001u);
    EXPECT_EQ(info.product, 0x0001u);
    EXPECT_EQ(info.version, 0x0100u);
    // EV_KEY from the driver, EV_SYN from the input core, nothing else
    EXPECT_EQ(info.evbit, (1ul << 1) | (1ul << 0));
    // The two checks work together: KEY_POWER is present and the count is one, so no other key can
    // be set.
    EXPECT_TRUE(info.has_key_power);
    EXPECT_EQ(info.key_count, 1u);
}

TEST_F(Knob, AttributeIsPowerSwitchUnderSysDevicesKnob)
{
    ASSERT_EQ(load(), 0);
    EXPECT_STREQ(kstub_device_path(), "/sys/devices/knob");
    EXPECT_EQ(kstub_attr_mode(kAttrPath), 0664);
}

TEST_F(Knob, DebugMaskIsAnIntParameterOwnerAndGroupMayChange)
{
    ASSERT_EQ(load(), 0);
    EXPECT_STREQ(param->name, "debug_mask");
    EXPECT_STREQ(param->type, "int");
    EXPECT_EQ(param->perm, 0664u);
    // Compares the value saved by load(). Reading *param->value here would show the 0 that load()
    // itself stored, whatever the driver's default was.
    EXPECT_EQ(initial_debug_mask, 0);
}

// sent is what the driver reports during load, and delivered is what is left after the input core
// has dropped events that change nothing.
struct InitialStateRow {
    const char *name;
    int line_level;
    Events sent;
    Events delivered;
    std::string attr;
};

// Names the row in failure messages in place of a dump of its bytes.
void PrintTo(const InitialStateRow &row, std::ostream *os) { *os << row.name; }

class KnobInitialState : public Knob, public ::testing::WithParamInterface<InitialStateRow> {};

TEST_P(KnobInitialState, LoadReportsTheMappedLevelOnce)
{
    const InitialStateRow &row = GetParam();
    board.line_level = row.line_level;
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(events(), row.sent);
    EXPECT_EQ(delivered(), row.delivered);
    long result = 0;
    EXPECT_EQ(read_attr(&result), row.attr);
    // One digit and the newline.
    EXPECT_EQ(result, 2);
}

// The line is active low; the input core starts with every key released,
// so a switch that is off at load passes no key event.
INSTANTIATE_TEST_SUITE_P(Levels, KnobInitialState, ::testing::Values(
    InitialStateRow{"LowIsOn", 0, {kPress, kSync}, {kPress, kSync}, "1\n"},
    InitialStateRow{"HighIsOff", 1, {kRelease, kSync}, {}, "0\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Knob, EachEdgeLogsAndReportsTheNewStateWhateverTheDebugMask)
{
    ASSERT_EQ(load(), 0);
    // Each pass leaves the line high again, where the default board starts it, so both calls of
    // kstub_set_line() are real edges in the second pass too.
    for (int mask : {0, 1}) {
        SCOPED_TRACE("debug_mask " + std::to_string(mask));
        set_debug_mask(mask);

        start();
        EXPECT_EQ(kstub_set_line(0), kIrqHandled);
        // The message carries the switch state and not the line level: level 0 is logged as 1.
        EXPECT_EQ(logs(), Lines{"power_irq_service power_switch:1\n"});
        EXPECT_EQ(events(), (Events{kPress, kSync}));
        EXPECT_EQ(delivered(), (Events{kPress, kSync}));

        start();
        EXPECT_EQ(kstub_set_line(1), kIrqHandled);
        EXPECT_EQ(logs(), Lines{"power_irq_service power_switch:0\n"});
        EXPECT_EQ(events(), (Events{kRelease, kSync}));
        EXPECT_EQ(delivered(), (Events{kRelease, kSync}));
    }
}

TEST_F(Knob, InterruptAtAnUnchangedLevelLogsButPassesNoKeyEvent)
{
    board.line_level = 0;
    ASSERT_EQ(load(), 0);
    start();
    // Runs the handler without moving the line. The key is already down from the load, so the
    // input core drops the second press, and the sync has nothing left to close.
    EXPECT_EQ(kstub_fire_irq(), kIrqHandled);
    EXPECT_EQ(logs(), Lines{"power_irq_service power_switch:1\n"});
    EXPECT_EQ(events(), (Events{kPress, kSync}));
    EXPECT_EQ(delivered(), Events{});
}

TEST_F(Knob, AttributeReadLogsOnlyWithDebugBitZero)
{
    board.line_level = 0;
    ASSERT_EQ(load(), 0);
    // The <7> is expected as plain text: it stands after the prefix, and a log level counts only
    // at the start of a message.
    const Lines debug_line{"###tarvi-knob###<7>power_on = 1 \n"};
    const struct {
        int mask;
        Lines logs;
    } rows[] = {{0, {}}, {1, debug_line}, {2, {}}, {3, debug_line}, {-1, debug_line}};
    // Only bit 0 decides: 2 is binary 10 and stays silent, 3 is binary 11 and logs, and -1 has
    // every bit set and logs.
    for (const auto &row : rows) {
        SCOPED_TRACE("debug_mask " + std::to_string(row.mask));
        set_debug_mask(row.mask);
        start();
        EXPECT_EQ(read_attr(), "1\n");
        EXPECT_EQ(logs(), row.logs);
        EXPECT_EQ(events(), Events{});
    }
}

TEST_F(Knob, AttributeReadsTheLineAtTheTimeOfTheRead)
{
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(read_attr(), "0\n");
    kstub_set_line(0);
    EXPECT_EQ(read_attr(), "1\n");
    kstub_set_line(1);
    EXPECT_EQ(read_attr(), "0\n");
}

TEST_F(Knob, WriteIsTakenWholeAndChangesNothing)
{
    board.line_level = 0;
    ASSERT_EQ(load(), 0);
    // With and without a newline, a text that is no number, and a write one byte short of a page.
    const std::string texts[] = {"0\n", "1\n", "0", "power off\n", std::string(KSTUB_PAGE_SIZE - 1, 'x')};
    for (const std::string &text : texts) {
        SCOPED_TRACE("writing " + std::to_string(text.size()) + " bytes");
        start();
        EXPECT_EQ(kstub_attr_write(kAttrPath, text.data(), text.size()), static_cast<long>(text.size()));
        // Checked before the attribute is read, so only the effects of the write are in view. The
        // line stays low, so the read gives 1 even after "0" was written.
        EXPECT_EQ(trace(), Lines{});
        EXPECT_EQ(read_attr(), "1\n");
    }
}

// Loads that fail: the load's result, its messages, and that what it
// obtained is handed back (the fixture checks that nothing is left held).
struct FailedLoadRow {
    const char *name;
    // Changes the board before the load. A plain function pointer is enough, because the lambdas
    // in the rows capture nothing.
    void (*fault)(kstub_config &);
    int debug_mask;
    int result;
    Lines logs;
    Lines calls;
};

void PrintTo(const FailedLoadRow &row, std::ostream *os) { *os << row.name; }

class KnobFailedLoad : public Knob, public ::testing::WithParamInterface<FailedLoadRow> {};

TEST_P(KnobFailedLoad, ReturnsTheErrorAndHoldsNothing)
{
    const FailedLoadRow &row = GetParam();
    // Has to come before load(), which hands the board to the stub kernel.
    row.fault(board);
    EXPECT_EQ(load(row.debug_mask), row.result);
    EXPECT_EQ(logs(), row.logs);
    EXPECT_EQ(calls(), row.calls);
    EXPECT_EQ(events(), Events{});
}

// -12 is -ENOMEM and -16 is -EBUSY. The allocation failure appears twice because its own message
// is printed only with debug_mask bit 0. When registration fails, the device was allocated but not
// registered, so it goes back through input_free_device and not through input_unregister_device.
INSTANTIATE_TEST_SUITE_P(Faults, KnobFailedLoad, ::testing::Values(
    FailedLoadRow{"InputAllocation", [](kstub_config &b) { b.fail_input_alloc = true; }, 0,
        -12, {kInitLog, kFailedLog}, {kAllocCall}},
    FailedLoadRow{"InputAllocationWithDebug", [](kstub_config &b) { b.fail_input_alloc = true; }, 1,
        -12, {kInitLog, "###tarvi-knob###<7><3>tarvitb: not enough memory for input device\n", kFailedLog},
        {kAllocCall}},
    FailedLoadRow{"InputRegistration", [](kstub_config &b) { b.input_register_error = -16; }, 1,
        -16, {kInitLog, kFailedLog}, {kAllocCall, kRegisterInputCall, "input_free_device tarvi-knob"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Loads that succeed without part of what they ask for: the module keeps
// working with the rest, and unloading releases exactly what it holds.
// The switch line is low (on) in every row.
struct PartialLoadRow {
    const char *name;
    void (*fault)(kstub_config &);
    // logs and calls cover the load, the edge fields cover one rising edge after it, and
    // unload_calls covers cleanup. Each phase starts with a new mark, so no record is counted in
    // two of them.
    Lines logs;
    Lines calls;
    Events delivered;        // at load
    std::string attr;        // empty: no attribute
    int edge_result;         // of the rising edge after loading
    Lines edge_logs;
    Events edge_delivered;
    Lines unload_calls;
};

void PrintTo(const PartialLoadRow &row, std::ostream *os) { *os << row.name; }

class KnobPartialLoad : public Knob, public ::testing::WithParamInterface<PartialLoadRow> {};

TEST_P(KnobPartialLoad, StaysLoadedAndUnloadsWhatItHolds)
{
    const PartialLoadRow &row = GetParam();
    // Low means on, so a driver that can read the line reports a press at load, and a row whose
    // line cannot be read stands out by delivering nothing.
    board.line_level = 0;
    row.fault(board);
    ASSERT_EQ(load(), 0);
    EXPECT_EQ(logs(), row.logs);
    EXPECT_EQ(calls(), row.calls);
    EXPECT_EQ(delivered(), row.delivered);
    EXPECT_EQ(kstub_input().registered, true);

    long result = 0;
    std::string text = read_attr(&result);
    // Rows with an empty attr are those whose device was refused, so the path does not exist and
    // the error code is checked instead of the text.
    if (row.attr.empty()) {
        EXPECT_EQ(result, -2);  // -ENOENT
    } else {
        EXPECT_EQ(text, row.attr);
    }

    start();
    // The line was low, so this is a real edge to off. Without a held interrupt the stub has no
    // handler to run, and the log and the events stay empty.
    EXPECT_EQ(kstub_set_line(1), row.edge_result);
    EXPECT_EQ(logs(), row.edge_logs);
    EXPECT_EQ(delivered(), row.edge_delivered);

    // Called here and not left to TearDown(), so that the release calls can be compared.
    unload();
    EXPECT_EQ(calls(), row.unload_calls);
    EXPECT_EQ(logs(), Lines{});
}

void no_item(kstub_config &b) { b.script_kind = 0; }
void string_item(kstub_config &b) { b.script_kind = 2; }
// The claim on the line is still held after this failure, so the unload is expected to show
// gpio_free 37 but no free_irq.
void irq_refused(kstub_config &b) { b.request_irq_error = -19; }
// Only the attribute is lost: the interrupt and the input device keep working, and unload skips
// device_unregister.
void device_refused(kstub_config &b) { b.device_register_error = -12; }
// The claim is tried once and refused. At unload gpio_free must not appear, and TearDown() checks
// that "sysfs" still owns the line.
void line_exported(kstub_config &b) { b.line_owner = "sysfs"; }
void no_chip(kstub_config &b) { b.no_chip = true; }
// Same expectations as no_chip, with another error from the claim: the load still returns 0 and
// does not pass the -517 on.
void no_chip_deferred(kstub_config &b)
{
    b.no_chip = true;
    b.gpio_request_error = -517;  // -EPROBE_DEFER
}
// As unsigned, -2 is 4294967294, which the driver's message shows as -2 again. In contrast to
// no_chip, not even a claim is expected for this number.
void number_not_valid(kstub_config &b)
{
    b.no_chip = true;
    b.script_gpio = static_cast<unsigned>(-2);
}

// Without a GPIO item the switch reads as off (the idle high level) and
// no GPIO is read, requested or handed back.
INSTANTIATE_TEST_SUITE_P(Faults, KnobPartialLoad, ::testing::Values(
    PartialLoadRow{"NoGpioItem", no_item,
        {kInitLog, kNoGpioLog},
        {kAllocCall, kRegisterInputCall, kScriptCall, kRegisterDeviceCall},
        {}, "0\n", kNoHandler, {}, {},
        {"device_unregister knob", "release knob", "input_unregister_device tarvi-knob"}},
    PartialLoadRow{"ItemNotAGpio", string_item,
        {kInitLog, kNoGpioLog},
        {kAllocCall, kRegisterInputCall, kScriptCall, kRegisterDeviceCall},
        {}, "0\n", kNoHandler, {}, {},
        {"device_unregister knob", "release knob", "input_unregister_device tarvi-knob"}},
    PartialLoadRow{"InterruptRequest", irq_refused,
        {kInitLog, kGpioNumLog, kMulSelLog},
        {kAllocCall, kRegisterInputCall, kScriptCall, kClaimCall, kRequestIrqCall, kRegisterDeviceCall},
        {kPress, kSync}, "1\n", kNoHandler, {}, {},
        {"device_unregister knob", "release knob", "input_unregister_device tarvi-knob", "gpio_free 37"}},
    PartialLoadRow{"DeviceRegistration", device_refused,
        {kInitLog, kGpioNumLog, kMulSelLog, kNoDeviceLog},
        {kAllocCall, kRegisterInputCall, kScriptCall, kClaimCall, kRequestIrqCall, kRegisterDeviceCall},
        {kPress, kSync}, "", kIrqHandled, {"power_irq_service power_switch:0\n"}, {kRelease, kSync},
        {"free_irq 137 dev_id=null", "input_unregister_device tarvi-knob", "gpio_free 37"}},
    // The line belongs to someone else: it is read and its interrupt used,
    // but the other claim is not handed back at unload.
    PartialLoadRow{"LineClaimedElsewhere", line_exported,
        {kInitLog, kGpioNumLog, kMulSelLog},
        {kAllocCall, kRegisterInputCall, kScriptCall, kClaimCall, kRequestIrqCall, kRegisterDeviceCall},
        {kPress, kSync}, "1\n", kIrqHandled, {"power_irq_service power_switch:0\n"}, {kRelease, kSync},
        {"device_unregister knob", "release knob", "free_irq 137 dev_id=null",
         "input_unregister_device tarvi-knob"}},
    // A line that no chip serves is no line: it is not read, mapped to an
    // interrupt or handed back, and the switch reads as off, as without
    // an item; only the item's words are printed.
    PartialLoadRow{"LineWithoutAChip", no_chip,
        {kInitLog, kGpioNumLog, kMulSelLog},
        {kAllocCall, kRegisterInputCall, kScriptCall, kClaimCall, kRegisterDeviceCall},
        {}, "0\n", kNoHandler, {}, {},
        {"device_unregister knob", "release knob", "input_unregister_device tarvi-knob"}},
    PartialLoadRow{"LineWithoutAChipDeferred", no_chip_deferred,
        {kInitLog, kGpioNumLog, kMulSelLog},
        {kAllocCall, kRegisterInputCall, kScriptCall, kClaimCall, kRegisterDeviceCall},
        {}, "0\n", kNoHandler, {}, {},
        {"device_unregister knob", "release knob", "input_unregister_device tarvi-knob"}},
    PartialLoadRow{"NumberNotValid", number_not_valid,
        {kInitLog, "gpio num = -2\n", kMulSelLog},
        {kAllocCall, kRegisterInputCall, kScriptCall, kRegisterDeviceCall},
        {}, "0\n", kNoHandler, {}, {},
        {"device_unregister knob", "release knob", "input_unregister_device tarvi-knob"}}),
    [](const auto &info) { return std::string(info.param.name); });

// The order protects what is still in use: the interrupt is freed before the input device its
// handler reports to, and the line is given back last. "release knob" directly follows
// device_unregister, which drops the last reference.
TEST_F(Knob, UnloadReleasesEverythingInReverseOrder)
{
    ASSERT_EQ(load(), 0);
    // Shows that the module itself holds the line before the unload, so that gpio_free 37 below
    // gives back a claim of its own.
    EXPECT_TRUE(kstub_gpio_claimed());
    EXPECT_EQ(owner_or_free(kstub_gpio_owner()), "power_switch");
    unload();
    EXPECT_EQ(calls(), (Lines{
        "device_unregister knob",
        "release knob",
        "free_irq 137 dev_id=null",
        "input_unregister_device tarvi-knob",
        "gpio_free 37",
    }));
    EXPECT_EQ(logs(), Lines{});
    // -1 means that the attribute no longer exists.
    EXPECT_EQ(kstub_attr_mode(kAttrPath), -1);
    EXPECT_EQ(kstub_set_line(0), kNoHandler);
}

// The harness itself: a free of a line that nobody claimed here is the
// silent loss of another owner's claim on a real kernel, so it must show.
TEST(KstubGpio, FreeingALineNotClaimedIsAWarning)
{
    // The cast gives both elements the type const char *; a bare nullptr beside a string literal
    // would leave the list's type undeducible.
    for (const char *owner : {static_cast<const char *>(nullptr), "sysfs"}) {
        SCOPED_TRACE(owner ? owner : "free line");
        kstub_config board;
        kstub_default_config(&board);
        board.line_owner = owner;
        kstub_reset(&board);
        gpio_free(37);
        // Record 0 is the call itself and record 1 the warning. The next line stops the test if
        // there is no second record, since the kind is read through that pointer.
        EXPECT_EQ(kstub_record_count(), 2u);
        ASSERT_NE(kstub_record_at(1), nullptr);
        EXPECT_EQ(kstub_record_at(1)->kind, KSTUB_WARN);
        // The refused free leaves the owner as it was: "(free)" in the first pass, "sysfs" in the
        // second.
        EXPECT_EQ(owner_or_free(kstub_gpio_owner()), owner_or_free(owner));
    }
}

}  // namespace

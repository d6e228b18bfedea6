// Loading the agent: the environment, the handler, the event, the
// capabilities and the raw monitor, and what is printed when one fails.
#include <cstdlib>
#include <cstring>

#include "AgentTest.h"
#include "agent/AgentEntry.h"
#include "base/Agent.h"
#include "dump/Dump.h"
#include "jvm/VirtualThreads.h"
#include "writers/Writers.h"

namespace fake {
namespace {

using LoadTest = AgentTest;

TEST_F(LoadTest, RefusedEnvironmentEndsLoadingWithGetEnvsCode) {
    for (jint code : {JNI_EVERSION, JNI_EDETACHED, JNI_ERR}) {
        Jvm refusing;
        refusing.fail(fn::GetEnvJvmti, code);
        Console c = loadInto(refusing, "10,3");
        EXPECT_EQ(c.out, "PELDOR v0.1 \n--- Cannot connect to JNI ---\n");
        EXPECT_EQ(c.result, code);
        // Nothing else is done: no JVMTI call, the options are not read.
        EXPECT_EQ(refusing.callLog(), std::vector<std::string>{fn::GetEnvJvmti});
        EXPECT_EQ(peldor::theAgent->frameDepth, 0);
        EXPECT_EQ(peldor::theAgent->referenceDepth, 0);
    }
}

TEST_F(LoadTest, JvmWithoutTheVersionIsRefused) {
    jvm.newestJvmtiVersion = 0x30010000;  // JVMTI 1.1.0, older than 1.1.102
    Console c = load();
    EXPECT_EQ(c.out, "PELDOR v0.1 \n--- Cannot connect to JNI ---\n");
    EXPECT_EQ(c.result, JNI_EVERSION);
}

TEST_F(LoadTest, SuccessfulLoadRegistersTheHandlerEventCapabilitiesAndMonitor) {
    Console c = load("10,3");
    EXPECT_EQ(c.out, "PELDOR v0.1 \nFrame Depth 10 ReferenceDepth 3 \n");
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(c.result, JNI_OK);
    ASSERT_EQ(jvm.envVersions.size(), 1u);
    EXPECT_EQ(jvm.envVersions[0], 0x30010166);
    EXPECT_EQ(peldor::theAgent->frameDepth, 10);
    EXPECT_EQ(peldor::theAgent->referenceDepth, 3);

    // The callbacks: DataDumpRequest, and ThreadStart and VMDeath, which
    // hold what starts and what exits while a dump runs; handed over as the
    // whole structure.
    ASSERT_TRUE(jvm.callbacks.has_value());
    EXPECT_EQ(jvm.callbacksSize, static_cast<jint>(sizeof(jvmtiEventCallbacks)));
    EXPECT_EQ(jvm.callbacks->DataDumpRequest, &peldor::dumpRequest);
    EXPECT_NE(jvm.callbacks->ThreadStart, nullptr);
    EXPECT_NE(jvm.callbacks->VMDeath, nullptr);
    jvmtiEventCallbacks expected = *jvm.callbacks;
    expected.DataDumpRequest = nullptr;
    expected.ThreadStart = nullptr;
    expected.VMDeath = nullptr;
    jvmtiEventCallbacks none;
    std::memset(&none, 0, sizeof none);
    EXPECT_EQ(std::memcmp(&expected, &none, sizeof none), 0) << "no other callback";

    // DataDumpRequest and VMDeath are enabled; ThreadStart only during a dump.
    ASSERT_EQ(jvm.notifications.size(), 2u);
    EXPECT_EQ(jvm.notifications[0].mode, JVMTI_ENABLE);
    EXPECT_EQ(jvm.notifications[0].event, JVMTI_EVENT_DATA_DUMP_REQUEST);
    EXPECT_EQ(static_cast<int>(jvm.notifications[0].event), 71);
    EXPECT_EQ(jvm.notifications[0].thread, nullptr);
    EXPECT_EQ(jvm.notifications[1].mode, JVMTI_ENABLE);
    EXPECT_EQ(jvm.notifications[1].event, JVMTI_EVENT_VM_DEATH);
    EXPECT_EQ(jvm.notifications[1].thread, nullptr);

    EXPECT_EQ(jvm.rawMonitorNames, std::vector<std::string>{"cbmonitor"});
    EXPECT_NE(peldor::theAgent->callbackMonitor, nullptr);
}

// The capabilities of a load as a set of bits, to compare with.
jvmtiCapabilities theDumpsCapabilities() {
    jvmtiCapabilities c;
    std::memset(&c, 0, sizeof c);
    c.can_get_owned_monitor_info = 1;
    c.can_get_current_contended_monitor = 1;
    c.can_get_monitor_info = 1;
    c.can_access_local_variables = 1;
    c.can_tag_objects = 1;
    c.can_get_source_file_name = 1;
    c.can_get_line_numbers = 1;
    c.can_signal_thread = 1;
    c.can_suspend = 1;
    return c;
}

jvmtiCapabilities withExceptionEvents(jvmtiCapabilities c) {
    c.can_generate_exception_events = 1;
    return c;
}

int bitsOf(const jvmtiCapabilities& capabilities) {
    int bits = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&capabilities);
    for (std::size_t i = 0; i < sizeof capabilities; ++i) bits += __builtin_popcount(bytes[i]);
    return bits;
}

// PELDOR_CAPABILITIES of this process for one scope (null: unset).
class CapabilitiesVariable {
  public:
    explicit CapabilitiesVariable(const char* value) { set(value); }
    ~CapabilitiesVariable() { set(nullptr); }
    CapabilitiesVariable(const CapabilitiesVariable&) = delete;
    CapabilitiesVariable& operator=(const CapabilitiesVariable&) = delete;

  private:
    static void set(const char* value) {
#ifdef _WIN32
        _putenv_s("PELDOR_CAPABILITIES", value != nullptr ? value : "");
#else
        if (value != nullptr) {
            setenv("PELDOR_CAPABILITIES", value, 1);
        } else {
            unsetenv("PELDOR_CAPABILITIES");
        }
#endif
    }
};

// By default the agent asks for what a dump reads and not for the exception
// events; peldor.capabilities (the JVM's system property at load) or else
// PELDOR_CAPABILITIES set to "all" adds them, "default" keeps them out, and
// any other value is said and passed over.
TEST_F(LoadTest, CapabilitiesAreTheDumpsAndExceptionEventsOnlyWhenAllAreAskedFor) {
    const char* const lines = "PELDOR v0.1 \n";
    const char* const unlimited = "Unlimited frame depth and reference depth set\n";
    const char* const allLine = "Capabilities all, exception events included \n";
    struct Case {
        const char* name;
        const char* property;  // null: not set
        const char* variable;  // null: not set
        const char* failing;   // fails on every call
        bool all;
        std::string said;  // between the version line and the limits line
    };
    const Case cases[] = {
        {"nothing set", nullptr, nullptr, nullptr, false, ""},
        {"the property", "all", nullptr, nullptr, true, allLine},
        {"the variable", nullptr, "all", nullptr, true, allLine},
        {"the property before the variable", "default", "all", nullptr, false, ""},
        {"the property before the variable, all", "all", "default", nullptr, true, allLine},
        {"an empty property", "", "all", nullptr, true, allLine},
        {"an empty variable", nullptr, "", nullptr, false, ""},
        {"a property of another case", "ALL", nullptr, nullptr, false,
         "peldor.capabilities=ALL is neither all nor default: it is not used \n"},
        {"a wrong property, the variable used", "everything", "all", nullptr, true,
         std::string("peldor.capabilities=everything is neither all nor default: it is not "
                     "used \n") +
             allLine},
        {"a wrong variable", nullptr, "1", nullptr, false,
         "PELDOR_CAPABILITIES=1 is neither all nor default: it is not used \n"},
        {"the property unreadable, the variable used", "default", "all", fn::GetSystemProperty,
         true, allLine},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Jvm model;
        if (k.property != nullptr) model.systemProperties["peldor.capabilities"] = k.property;
        if (k.failing != nullptr) model.fail(k.failing, JVMTI_ERROR_INTERNAL);
        CapabilitiesVariable variable(k.variable);
        Console c = loadInto(model, nullptr);
        EXPECT_EQ(c.out, lines + k.said + unlimited);
        EXPECT_EQ(c.result, JNI_OK);
        ASSERT_TRUE(model.capabilities.has_value());
        const jvmtiCapabilities expected =
            k.all ? withExceptionEvents(theDumpsCapabilities()) : theDumpsCapabilities();
        EXPECT_EQ(std::memcmp(&*model.capabilities, &expected, sizeof expected), 0);
        EXPECT_EQ(bitsOf(*model.capabilities), k.all ? 10 : 9);
        EXPECT_EQ(model.calls(fn::AddCapabilities), 1);
        // peldor.log and peldor.onOutOfMemory, then peldor.capabilities.
        EXPECT_EQ(model.calls(fn::GetSystemProperty), 3);
        EXPECT_EQ(model.outstandingAllocations(), std::vector<std::string>{})
            << "the property's value not given back";
        EXPECT_EQ(model.violations(), std::vector<std::string>{});
    }
}

// The setting reaches the request made again without virtual threads.
TEST_F(LoadTest, AllCapabilitiesAreAskedForAgainWithoutVirtualThreadsWhenRefused) {
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "virtual threads refused" : "virtual threads granted");
        Jvm model;
        model.becomeJdk(25);
        model.systemProperties["peldor.capabilities"] = "all";
        if (refused) model.failNth(fn::AddCapabilities, 1, JVMTI_ERROR_NOT_AVAILABLE);
        Console c = loadInto(model, nullptr);
        EXPECT_EQ(c.out,
                  "PELDOR v0.1 \nCapabilities all, exception events included \n"
                  "Unlimited frame depth and reference depth set\n");
        const jvmtiCapabilities& held = Jvm::capabilitiesOf(model.jvmtiEnvironment(0));
        EXPECT_TRUE(held.can_generate_exception_events);
        EXPECT_EQ(Jvm::hasVirtualThreadCapability(held), !refused);
        EXPECT_EQ(bitsOf(held), refused ? 10 : 11);
        EXPECT_EQ(model.calls(fn::AddCapabilities), refused ? 2 : 1);
    }
}

// On JDK 17 the version says there are no virtual threads: the potential
// capabilities are not asked for.
// The capability of virtual threads is asked for only where the JVM reports
// JVMTI 21 or later and offers it; refused after all, the others are added
// without it and the dumps go on without virtual threads, silently.
TEST_F(LoadTest, VirtualThreadsAreAskedForOnlyWhereTheJvmOffersThem) {
    struct Case {
        const char* name;
        int jdk;
        bool offered;
        const char* failing;  // fails on its first call
        bool granted;
        int addCalls;
        bool potentialAsked;
    };
    const Case cases[] = {
        {"JDK 17", 17, false, nullptr, false, 1, false},
        {"JDK 21", 21, true, nullptr, true, 1, true},
        {"JDK 25", 25, true, nullptr, true, 1, true},
        {"JDK 25 without virtual threads", 25, false, nullptr, false, 1, true},
        {"the version unknown", 25, true, fn::GetVersionNumber, false, 1, false},
        {"the potential capabilities unknown", 25, true, fn::GetPotentialCapabilities, false, 1,
         true},
        {"the capability refused", 25, true, fn::AddCapabilities, false, 2, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Jvm model;
        model.becomeJdk(k.jdk);
        model.offersVirtualThreads = k.offered;
        if (k.failing != nullptr) model.failNth(k.failing, 1, JVMTI_ERROR_INTERNAL);
        Console c = loadInto(model, nullptr);
        EXPECT_EQ(c.out, "PELDOR v0.1 \nUnlimited frame depth and reference depth set\n");
        EXPECT_EQ(peldor::theAgent->virtualThreadsSupported, k.granted);
        const jvmtiCapabilities& held = Jvm::capabilitiesOf(model.jvmtiEnvironment(0));
        EXPECT_EQ(Jvm::hasVirtualThreadCapability(held), k.granted);
        EXPECT_TRUE(held.can_suspend && held.can_access_local_variables && held.can_tag_objects);
        EXPECT_FALSE(held.can_generate_exception_events);
        EXPECT_EQ(bitsOf(held), k.granted ? 10 : 9);
        EXPECT_EQ(model.calls(fn::AddCapabilities), k.addCalls);
        EXPECT_EQ(model.calls(fn::GetPotentialCapabilities) > 0, k.potentialAsked);
    }
}

TEST_F(LoadTest, EventIsEnabledBeforeTheCapabilitiesAreAdded) {
    load();
    std::vector<std::string> setUp;
    for (const std::string& call : jvm.callLog()) {
        if (call != fn::GetEnvJvmti) setUp.push_back(call);
    }
    // The settings read at load come first: peldor.log, peldor.onOutOfMemory;
    // peldor.capabilities before the capabilities are asked for.
    EXPECT_EQ(setUp, (std::vector<std::string>{
                         fn::GetSystemProperty, fn::GetSystemProperty, fn::SetEventCallbacks,
                         fn::SetEventNotificationMode, fn::GetSystemProperty, fn::GetVersionNumber,
                         fn::AddCapabilities, fn::CreateRawMonitor, fn::SetEventNotificationMode}));
}

struct SetUpFailure {
    const char* function;
    const char* message;
};

// Each failure prints its message and loading goes on; the messages without
// a line end run into the options line.
TEST_F(LoadTest, EachSetUpFailurePrintsItsMessageAndLoadingGoesOn) {
    const SetUpFailure cases[] = {
        {fn::SetEventCallbacks, "Could not set callbacks"},
        {fn::SetEventNotificationMode, "Could not set event notification"},
        {fn::AddCapabilities, "can't turn on required capabilites\n"},
        {fn::CreateRawMonitor, "cannot create monitor"},
    };
    for (const SetUpFailure& failure : cases) {
        SCOPED_TRACE(failure.function);
        Jvm failing;
        failing.fail(failure.function, JVMTI_ERROR_INTERNAL);
        Console c = loadInto(failing, "10,3");
        EXPECT_EQ(c.out, std::string("PELDOR v0.1 \n") + failure.message +
                             "Frame Depth 10 ReferenceDepth 3 \n");
        EXPECT_EQ(c.result, JNI_OK);
        for (const char* call :
             {fn::SetEventCallbacks, fn::AddCapabilities, fn::CreateRawMonitor}) {
            EXPECT_EQ(failing.calls(call), 1) << call;
        }
        // The second enables VMDeath, silently.
        EXPECT_EQ(failing.calls(fn::SetEventNotificationMode), 2);
        EXPECT_EQ(peldor::theAgent->frameDepth, 10);
        EXPECT_EQ(peldor::theAgent->referenceDepth, 3);
    }
}

TEST_F(LoadTest, AllFourFailingPrintTheirMessagesInOrder) {
    for (const char* f : {fn::SetEventCallbacks, fn::SetEventNotificationMode, fn::AddCapabilities,
                          fn::CreateRawMonitor}) {
        jvm.fail(f, JVMTI_ERROR_NOT_AVAILABLE);
    }
    Console c = load();
    EXPECT_EQ(c.out,
              "PELDOR v0.1 \nCould not set callbacksCould not set event notification"
              "can't turn on required capabilites\ncannot create monitor"
              "Unlimited frame depth and reference depth set\n");
    EXPECT_EQ(c.result, JNI_OK);
}

TEST_F(LoadTest, UnloadPrintsItsLastLine) {
    load();
    Console c = unload();
    EXPECT_EQ(c.out, "Agent released \n");
}

}  // namespace
}  // namespace fake

// Loading the agent: the environment, the handler, the event, the
// capabilities and the raw monitor, and what is printed when one fails.
#include <cstring>

#include "agent.h"
#include "agentTest.h"
#include "dump.h"
#include "peldor.h"
#include "virtualThreads.h"
#include "writers.h"

namespace fake {
namespace {

using LoadTest = AgentTest;

TEST_F(LoadTest, RefusedEnvironmentEndsLoadingWithGetEnvsCode) {
    for (jint code : {JNI_EVERSION, JNI_EDETACHED, JNI_ERR}) {
        Jvm refusing;
        refusing.fail("GetEnv(JVMTI)", code);
        Console c = loadInto(refusing, "10,3");
        EXPECT_EQ(c.out, "PELDOR v0.1 \n--- Cannot connect to JNI ---\n");
        EXPECT_EQ(c.result, code);
        // Nothing else is done: no JVMTI call, the options are not read.
        EXPECT_EQ(refusing.callLog(), std::vector<std::string>{"GetEnv(JVMTI)"});
        EXPECT_EQ(peldor::frameDepth, 0);
        EXPECT_EQ(peldor::referenceDepth, 0);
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
    EXPECT_EQ(peldor::frameDepth, 10);
    EXPECT_EQ(peldor::referenceDepth, 3);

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
    EXPECT_NE(peldor::callbackMonitor, nullptr);
    EXPECT_EQ(peldor::activeDump, nullptr);
}

TEST_F(LoadTest, CapabilitiesAreExactlyTheTen) {
    load();
    ASSERT_TRUE(jvm.capabilities.has_value());
    jvmtiCapabilities expected;
    std::memset(&expected, 0, sizeof expected);
    expected.can_get_owned_monitor_info = 1;
    expected.can_get_current_contended_monitor = 1;
    expected.can_get_monitor_info = 1;
    expected.can_access_local_variables = 1;
    expected.can_tag_objects = 1;
    expected.can_generate_exception_events = 1;
    expected.can_get_source_file_name = 1;
    expected.can_get_line_numbers = 1;
    expected.can_signal_thread = 1;
    expected.can_suspend = 1;
    EXPECT_EQ(std::memcmp(&*jvm.capabilities, &expected, sizeof expected), 0);

    int bits = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&*jvm.capabilities);
    for (std::size_t i = 0; i < sizeof(jvmtiCapabilities); ++i) {
        bits += __builtin_popcount(bytes[i]);
    }
    EXPECT_EQ(bits, 10);
    EXPECT_EQ(jvm.calls("AddCapabilities"), 1);
}

// On JDK 17 the version says there are no virtual threads: the potential
// capabilities are not asked for.
// The capability of virtual threads is asked for only where the JVM reports
// JVMTI 21 or later and offers it; refused after all, the ten are added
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
        {"the version unknown", 25, true, "GetVersionNumber", false, 1, false},
        {"the potential capabilities unknown", 25, true, "GetPotentialCapabilities", false, 1,
         true},
        {"the capability refused", 25, true, "AddCapabilities", false, 2, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Jvm model;
        model.becomeJdk(k.jdk);
        model.offersVirtualThreads = k.offered;
        if (k.failing != nullptr) model.failNth(k.failing, 1, JVMTI_ERROR_INTERNAL);
        Console c = loadInto(model, nullptr);
        EXPECT_EQ(c.out, "PELDOR v0.1 \nUnlimited frame depth and reference depth set\n");
        EXPECT_EQ(peldor::virtualThreadsSupported, k.granted);
        const jvmtiCapabilities& held = Jvm::capabilitiesOf(model.jvmtiEnvironment(0));
        EXPECT_EQ(Jvm::hasVirtualThreadCapability(held), k.granted);
        EXPECT_TRUE(held.can_suspend && held.can_access_local_variables && held.can_tag_objects);
        int bits = 0;
        const auto* bytes = reinterpret_cast<const unsigned char*>(&held);
        for (std::size_t i = 0; i < sizeof held; ++i) bits += __builtin_popcount(bytes[i]);
        EXPECT_EQ(bits, k.granted ? 11 : 10);
        EXPECT_EQ(model.calls("AddCapabilities"), k.addCalls);
        EXPECT_EQ(model.calls("GetPotentialCapabilities") > 0, k.potentialAsked);
    }
}

TEST_F(LoadTest, EventIsEnabledBeforeTheCapabilitiesAreAdded) {
    load();
    std::vector<std::string> setUp;
    for (const std::string& call : jvm.callLog()) {
        if (call != "GetEnv(JVMTI)") setUp.push_back(call);
    }
    // The settings read at load come first: peldor.log, peldor.onOutOfMemory.
    EXPECT_EQ(setUp, (std::vector<std::string>{"GetSystemProperty", "GetSystemProperty",
                                               "SetEventCallbacks", "SetEventNotificationMode",
                                               "GetVersionNumber", "AddCapabilities",
                                               "CreateRawMonitor", "SetEventNotificationMode"}));
}

struct SetUpFailure {
    const char* function;
    const char* message;
};

// Each failure prints its message and loading goes on; the messages without
// a line end run into the options line.
TEST_F(LoadTest, EachSetUpFailurePrintsItsMessageAndLoadingGoesOn) {
    const SetUpFailure cases[] = {
        {"SetEventCallbacks", "Could not set callbacks"},
        {"SetEventNotificationMode", "Could not set event notification"},
        {"AddCapabilities", "can't turn on required capabilites\n"},
        {"CreateRawMonitor", "cannot create monitor"},
    };
    for (const SetUpFailure& failure : cases) {
        SCOPED_TRACE(failure.function);
        Jvm failing;
        failing.fail(failure.function, JVMTI_ERROR_INTERNAL);
        Console c = loadInto(failing, "10,3");
        EXPECT_EQ(c.out, std::string("PELDOR v0.1 \n") + failure.message +
                             "Frame Depth 10 ReferenceDepth 3 \n");
        EXPECT_EQ(c.result, JNI_OK);
        for (const char* call : {"SetEventCallbacks", "AddCapabilities", "CreateRawMonitor"}) {
            EXPECT_EQ(failing.calls(call), 1) << call;
        }
        // The second enables VMDeath, silently.
        EXPECT_EQ(failing.calls("SetEventNotificationMode"), 2);
        EXPECT_EQ(peldor::frameDepth, 10);
        EXPECT_EQ(peldor::referenceDepth, 3);
    }
}

TEST_F(LoadTest, AllFourFailingPrintTheirMessagesInOrder) {
    for (const char* f :
         {"SetEventCallbacks", "SetEventNotificationMode", "AddCapabilities", "CreateRawMonitor"}) {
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

// The fake JVM's checks of the tests themselves: a function it does not know
// fails the test at once, and what a test injected but never reached fails
// it when the model ends, so that a test cannot pass without taking the path
// it means to break.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "FakeJvm.h"

namespace fake {
namespace {

TEST(FakeJvmTest, AFunctionTheTablesDoNotKnowFailsTheTestAtOnce) {
    const char* const unknown = "no function of that name";
    EXPECT_NONFATAL_FAILURE(
        {
            Jvm jvm;
            jvm.fail("GetObjectHashCodee", JVMTI_ERROR_INTERNAL);
        },
        "fail(\"GetObjectHashCodee\"): the fake JVM's tables have no function of that name");
    EXPECT_NONFATAL_FAILURE(
        {
            Jvm jvm;
            jvm.failNth("GetTags", 2, JVMTI_ERROR_INTERNAL);
        },
        "failNth(\"GetTags\")");
    EXPECT_NONFATAL_FAILURE(
        {
            Jvm jvm;
            jvm.onCall("SuspendThreads", [](int, const void*) {});
        },
        unknown);
    EXPECT_NONFATAL_FAILURE(
        {
            Jvm jvm;
            EXPECT_EQ(jvm.calls("GetEnv"), -1);
        },
        "calls(\"GetEnv\")");
    EXPECT_NONFATAL_FAILURE(
        {
            Jvm jvm;
            EXPECT_EQ(jvm.callsOnAttachedThreads("Gettag"), -1);
        },
        unknown);
    EXPECT_NONFATAL_FAILURE(
        {
            Jvm jvm;
            EXPECT_EQ(jvm.firstCall("getTag"), -2);
        },
        unknown);
    Jvm jvm;
    EXPECT_TRUE(isFakeFunction(fn::GetEnvJvmti));
    EXPECT_TRUE(isFakeFunction("ReleaseDoubleArrayElements"));
    EXPECT_FALSE(isFakeFunction("GetEnv"));
}

TEST(FakeJvmTest, AFailureThatNeverFiredFailsTheTestWhenTheModelEnds) {
    EXPECT_NONFATAL_FAILURE(
        {
            Jvm jvm;
            jvm.fail(fn::GetObjectHashCode, JVMTI_ERROR_INTERNAL);
        },
        "a failure injected into GetObjectHashCode (every call) never fired: 0 matching calls");
    // Called, but not for the subject the failure is about.
    EXPECT_NONFATAL_FAILURE(
        {
            Jvm jvm;
            Object& wanted = jvm.newObject(jvm.objectClass());
            Object& other = jvm.newObject(jvm.objectClass());
            jvm.fail(fn::NewGlobalRef, JVMTI_ERROR_INTERNAL, &wanted);
            JNIEnv* env = jvm.jniEnvironment();
            env->DeleteGlobalRef(env->NewGlobalRef(jvm.ref(&other)));
        },
        "NewGlobalRef (every call, of one subject) never fired: 0 matching calls");
    // Called once where the failure waits for the second call.
    EXPECT_NONFATAL_FAILURE(
        {
            Jvm jvm;
            jvm.failNth(fn::EnsureLocalCapacity, 2, JVMTI_ERROR_INTERNAL);
            EXPECT_EQ(jvm.jniEnvironment()->EnsureLocalCapacity(4), JNI_OK);
        },
        "EnsureLocalCapacity (call 2) never fired: 1 matching calls");
    // Clearing the failures is an end too.
    EXPECT_NONFATAL_FAILURE(
        {
            Jvm jvm;
            jvm.fail(fn::SetTag, JVMTI_ERROR_INTERNAL);
            jvm.clearFailures();
        },
        "SetTag (every call) never fired");
    EXPECT_NONFATAL_FAILURE(
        {
            Jvm jvm;
            jvm.failGlobalRefAt = 1;
        },
        "NewGlobalRef was to give null at call 1 but was called 0 times");
    EXPECT_NONFATAL_FAILURE(
        {
            Jvm jvm;
            jvm.onCall(fn::GetAllThreads, [](int, const void*) {});
        },
        "a hook on GetAllThreads never ran");
}

TEST(FakeJvmTest, AFailureThatFiredOrMayNotFireIsNoFault) {
    Jvm jvm;
    jvm.failNth(fn::EnsureLocalCapacity, 2, JVMTI_ERROR_INTERNAL);
    jvm.fail(fn::GetObjectHashCode, JVMTI_ERROR_INTERNAL)
        .mayNotFire("shows that a reason silences the check");
    JNIEnv* env = jvm.jniEnvironment();
    EXPECT_EQ(env->EnsureLocalCapacity(4), JNI_OK);
    EXPECT_EQ(env->EnsureLocalCapacity(4), JNI_ERR);
    EXPECT_EQ(env->EnsureLocalCapacity(4), JNI_OK);
}

}  // namespace
}  // namespace fake

// The object walk's threads: how many a dump uses, and which threads are its
// workers.
#pragma once

#include <jni.h>

namespace peldor {

class Dump;

// PELDOR_THREADS as the agent was loaded with it: the walkers a dump uses, 0
// for the default (the processors the JVM may use, at most 16).
extern int walkerThreads;
constexpr int MOST_WALKER_THREADS = 64;

// The walkers the next dump asks for.
int walkersWanted(JNIEnv* jni);
// True on a worker of a parallel walk: its ThreadStart event must not hold it.
bool isWalkerThread();
// The walk of the dumping thread alone.
int drainQueuesAlone(Dump& dump);

}  // namespace peldor

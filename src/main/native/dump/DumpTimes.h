// How long each part of one dump took, said in one line at its end when the
// setting peldor.times asks for it. The parts follow each other on the
// dumping thread; the class records are written within the thread section
// and the walk, by any walker, and are summed over the threads that wrote
// them. Nothing is timed while the setting is off.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace peldor {

class DumpTimes {
  public:
    enum Part {
        SETTINGS_AND_FILE,  // the settings read and the file created
        PREPARE,            // the walkers ready, the identity's Java arrays made
        SUSPEND,            // every other thread suspended
        THREADS,            // the thread section: threads, frames and locals
        WALK,               // the objects the roots reach
        LOADERS,            // the class loaders' class lists
        CLOSE,              // the file completed and closed
        RELEASE,            // the class records freed
        RESUME,             // the threads running again
        AFTER,              // the records and references let go, the threads running
        PARTS
    };

    void start(bool on) {
        on_ = on;
        if (on_) last_ = Clock::now();
    }
    bool on() const { return on_; }
    // Ends `part` now: the time since the last part ended is added to it.
    void end(Part part) {
        if (!on_) return;
        const Clock::time_point now = Clock::now();
        spent_[part] += now - last_;
        last_ = now;
    }
    // Time spent writing class records, from any walker.
    void addClassTime(std::chrono::nanoseconds spent) {
        classNanos_.fetch_add(spent.count(), std::memory_order_relaxed);
    }
    // The line, once the dump is over.
    void say() const;

  private:
    using Clock = std::chrono::steady_clock;
    bool on_ = false;
    Clock::time_point last_{};
    Clock::duration spent_[PARTS] = {};
    std::atomic<std::int64_t> classNanos_{0};
};

// Times one class record (its superclasses and what they lead to included)
// for the dump's figures; the outermost one of a thread only.
class ClassTiming {
  public:
    ClassTiming(DumpTimes& times, int& nesting)
        : times_(times), nesting_(nesting), timed_(times.on() && nesting == 0) {
        ++nesting_;
        if (timed_) since_ = std::chrono::steady_clock::now();
    }
    ~ClassTiming() {
        --nesting_;
        if (timed_) times_.addClassTime(std::chrono::steady_clock::now() - since_);
    }
    ClassTiming(const ClassTiming&) = delete;
    ClassTiming& operator=(const ClassTiming&) = delete;

  private:
    DumpTimes& times_;
    int& nesting_;
    const bool timed_;
    std::chrono::steady_clock::time_point since_{};
};

}  // namespace peldor

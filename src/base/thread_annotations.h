// Clang's thread-safety attributes, under names of our own: which lock guards a field, which
// locks a function needs or takes, and the order in which locks are taken. Clang checks
// them with -Wthread-safety (scripts/test builds every library that takes a lock so, with the
// warnings as errors); under other compilers they are nothing. A std::mutex carries none of
// them: annotated code uses Mutex (base/mutex.h).
#pragma once

#if defined(__clang__)
#define VELMORA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELMORA_THREAD_ANNOTATION(x)
#endif

// A class that is a lock (a capability, named by `x`, for the messages).
#define VELMORA_CAPABILITY(x) VELMORA_THREAD_ANNOTATION(capability(x))
// A class whose objects hold a lock for as long as they live.
#define VELMORA_SCOPED_CAPABILITY VELMORA_THREAD_ANNOTATION(scoped_lockable)

// A field read or written only while the lock is held.
#define VELMORA_GUARDED_BY(x) VELMORA_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read or written only while the lock is held.
#define VELMORA_PT_GUARDED_BY(x) VELMORA_THREAD_ANNOTATION(pt_guarded_by(x))

// The written lock order: a lock taken before, or after, the named ones.
#define VELMORA_ACQUIRED_BEFORE(...) VELMORA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VELMORA_ACQUIRED_AFTER(...) VELMORA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// A function called with the locks held, and which returns with them still held.
#define VELMORA_REQUIRES(...) VELMORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function called without the locks (it takes them itself).
#define VELMORA_EXCLUDES(...) VELMORA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes the locks (none named: the object's own) and returns holding them.
#define VELMORA_ACQUIRE(...) VELMORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that lets go of locks it was called with.
#define VELMORA_RELEASE(...) VELMORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that takes the locks only when it returns `x` (true or false).
#define VELMORA_TRY_ACQUIRE(...) VELMORA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// A function that ends the program unless the lock is held: afterwards the analysis
// counts it as held.
#define VELMORA_ASSERT_CAPABILITY(x) VELMORA_THREAD_ANNOTATION(assert_capability(x))
// A function that returns the lock named: for callers that take it through the function.
#define VELMORA_RETURN_CAPABILITY(x) VELMORA_THREAD_ANNOTATION(lock_returned(x))

// A function the analysis does not check. Each use says why above it: the analysis cannot
// follow what it does (a lock handed between objects, a lock taken by a try in a loop).
#define VELMORA_NO_THREAD_SAFETY_ANALYSIS VELMORA_THREAD_ANNOTATION(no_thread_safety_analysis)

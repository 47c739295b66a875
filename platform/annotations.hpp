#pragma once
// Public. Thread-safety annotations, checked by clang's -Wthread-safety (the clang build of
// scripts/test makes every finding an error); other compilers read them as documentation.
// Use them with platform::Mutex (platform/mutex.hpp): std::mutex carries no capability.

#if defined(__clang__)
#define PLATFORM_TSA(x) __attribute__((x))
#else
#define PLATFORM_TSA(x)
#endif

#define CAPABILITY(x) PLATFORM_TSA(capability(x))
#define SCOPED_CAPABILITY PLATFORM_TSA(scoped_lockable)
#define GUARDED_BY(m) PLATFORM_TSA(guarded_by(m))
#define PT_GUARDED_BY(m) PLATFORM_TSA(pt_guarded_by(m))
#define REQUIRES(...) PLATFORM_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PLATFORM_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) PLATFORM_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) PLATFORM_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) PLATFORM_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) PLATFORM_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) PLATFORM_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PLATFORM_TSA(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) PLATFORM_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) PLATFORM_TSA(lock_returned(x))
// For the few functions whose locking the analysis cannot follow; say why beside each use.
#define NO_THREAD_SAFETY_ANALYSIS PLATFORM_TSA(no_thread_safety_analysis)

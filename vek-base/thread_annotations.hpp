// Clang's thread-safety attributes under short names, the one home of these macros. With
// -Wthread-safety the compiler checks that a member marked GUARDED_BY(mu) is touched only while
// `mu` is held and that a function marked REQUIRES(mu) is called only so. Other compilers see
// nothing.
#pragma once

#if defined(__clang__)
#define VEK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VEK_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(x) VEK_THREAD_ANNOTATION(capability(x))
// A type that holds a lock from construction to destruction.
#define SCOPED_CAPABILITY VEK_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held (shared for reading).
#define GUARDED_BY(x) VEK_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose pointee is read or written only with the lock held.
#define PT_GUARDED_BY(x) VEK_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VEK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VEK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller holds the lock (exclusively, or at least shared).
#define REQUIRES(...) VEK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VEK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes the lock and returns holding it.
#define ACQUIRE(...) VEK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VEK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The function gives back a lock the caller holds.
#define RELEASE(...) VEK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VEK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) VEK_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The function takes the lock when it returns the given value.
#define TRY_ACQUIRE(...) VEK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) VEK_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// The caller must not hold the lock (the function takes it itself).
#define EXCLUDES(...) VEK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VEK_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) VEK_THREAD_ANNOTATION(lock_returned(x))
// Turns the check off for one function: only where the lock is held in a way the analysis cannot
// follow, with a comment saying how.
#define NO_THREAD_SAFETY_ANALYSIS VEK_THREAD_ANNOTATION(no_thread_safety_analysis)

#pragma once
// Attributes for clang's thread-safety analysis (-Wthread-safety): which lock guards which
// member, which functions need a lock held or must not hold it. They state in code what would
// otherwise live in comments, and the clang build checks them. Other compilers see nothing.
//
//   Mutex mu_;
//   int count_ NYX_GUARDED_BY(mu_);
//   void Bump() NYX_REQUIRES(mu_);   // called with mu_ held
//   void Flush() NYX_EXCLUDES(mu_);  // takes mu_ itself

#if defined(__clang__)
#define NYX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NYX_THREAD_ANNOTATION(x)
#endif

#define NYX_CAPABILITY(x) NYX_THREAD_ANNOTATION(capability(x))
#define NYX_SCOPED_CAPABILITY NYX_THREAD_ANNOTATION(scoped_lockable)
#define NYX_GUARDED_BY(x) NYX_THREAD_ANNOTATION(guarded_by(x))
#define NYX_PT_GUARDED_BY(x) NYX_THREAD_ANNOTATION(pt_guarded_by(x))
#define NYX_ACQUIRED_BEFORE(...) NYX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define NYX_ACQUIRED_AFTER(...) NYX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define NYX_REQUIRES(...) NYX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define NYX_REQUIRES_SHARED(...) NYX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define NYX_ACQUIRE(...) NYX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define NYX_ACQUIRE_SHARED(...) NYX_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define NYX_RELEASE(...) NYX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NYX_RELEASE_SHARED(...) NYX_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define NYX_RELEASE_GENERIC(...) NYX_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define NYX_TRY_ACQUIRE(...) NYX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NYX_TRY_ACQUIRE_SHARED(...) NYX_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define NYX_EXCLUDES(...) NYX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NYX_ASSERT_CAPABILITY(x) NYX_THREAD_ANNOTATION(assert_capability(x))
#define NYX_ASSERT_SHARED_CAPABILITY(x) NYX_THREAD_ANNOTATION(assert_shared_capability(x))
#define NYX_RETURN_CAPABILITY(x) NYX_THREAD_ANNOTATION(lock_returned(x))
// For the rare function whose locking the analysis cannot follow; say why beside it.
#define NYX_NO_THREAD_SAFETY_ANALYSIS NYX_THREAD_ANNOTATION(no_thread_safety_analysis)

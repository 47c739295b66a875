#pragma once
// Public. Thread-safety annotations: the compiler checks them where it can (clang), else they document.

#if defined(__clang__)
#define GUARDED_BY(m) __attribute__((guarded_by(m)))
#else
#define GUARDED_BY(m)
#endif

// Marks the names libmerrow exports; everything else stays hidden.
#pragma once

#define MERROW_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define MERROW_BEGIN_DECLS extern "C" {
#define MERROW_END_DECLS }
#else
#define MERROW_BEGIN_DECLS
#define MERROW_END_DECLS
#endif

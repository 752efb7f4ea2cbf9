#pragma once
/* Marks what a shared library of the platform makes visible; the libraries
   are built with hidden visibility, so everything unmarked stays private. */
#ifndef RYL_EXPORT
#define RYL_EXPORT __attribute__((visibility("default")))
#endif

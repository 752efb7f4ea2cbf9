#pragma once
/* The one mark of what a shared library of the platform makes visible; the
   libraries are built with hidden visibility, so everything unmarked stays
   private. LIBRYL_API, LIBRYLCMP_API and LIBRYLSERVER_API, which the C
   interface headers still define, are other names for it. */
#ifndef RYL_EXPORT
#define RYL_EXPORT __attribute__((visibility("default")))
#endif

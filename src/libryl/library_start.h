#pragma once
// The first steps of both C libraries' initialisation calls. Any thread.

// The log threshold the environment asks for, else DEBUG (set first, so that
// it holds for the lines that follow too), then the library's version and
// build time at NOTICE under `name`, logged as from the caller's file and
// function.
void StartLibraryLog(const char* name, const char* file, const char* func);

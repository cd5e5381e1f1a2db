#pragma once

// A library of someone else's (a codec, a plug-in) that starts threads of its
// own with pthread_create and knows nothing of the crash handler. The example
// builds it twice: linked at start-up, and loaded later with dlopen.
extern "C" {

// Starts a thread that overflows its stack, and waits for it; returns
// non-zero when no thread could be started.
__attribute__((visibility("default"))) int foreignOverflowOnThread();

} // extern "C"

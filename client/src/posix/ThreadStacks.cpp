// pthread_create of a program that links PelnoraClient::ThreadStacks. Defined
// in the program and exported to its dynamic symbol table, it takes the
// program's own calls and those of every shared library, loaded at start-up
// or later, since the dynamic linker looks in the program first; it hands
// them on to the C library's (ThreadStart). An object of its own, never an
// archive member: from the archive, any program's call of pthread_create
// would pull it in.
#include "ThreadStart.h"

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *),
                              void *arg) noexcept
{
    return pelnora::ThreadStart::create(thread, attr, routine, arg);
}

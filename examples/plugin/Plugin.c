/* A plugin that the crash example loads by its path: built twice, into two
 * folders under one file name, as an application's plugins are, so that a
 * trace must tell the two apart. PLUGIN_BUILD makes the builds differ, and
 * names the functions each build's frames are in (plugin_crash_a, ...), so
 * that symbols taken from the wrong build show. */
#if defined(_WIN32)
#define PLUGIN_EXPORT __declspec(dllexport)
#else
#define PLUGIN_EXPORT __attribute__((visibility("default")))
#endif
#define PLUGIN_JOIN(name, build) name##_##build
#define PLUGIN_NAMED(name, build) PLUGIN_JOIN(name, build)
#define PLUGIN_FUNCTION(name) PLUGIN_NAMED(name, PLUGIN_BUILD)
#define PLUGIN_TEXT(build) #build
#define PLUGIN_STRING(build) PLUGIN_TEXT(build)

static int *volatile pluginTarget = 0;
static volatile int pluginSink = 0;
static const char pluginBuild[] = PLUGIN_STRING(PLUGIN_BUILD);
/* PLUGIN_PAGES pages, so that the builds' images differ in size too. */
static volatile const char pluginPages[PLUGIN_PAGES * 4096] = {1};

__attribute__((noinline)) void PLUGIN_FUNCTION(plugin_crash)(void)
{
    *pluginTarget = pluginBuild[0];
}

/* Stays on the stack while the other plugin runs. */
__attribute__((noinline)) void PLUGIN_FUNCTION(plugin_call)(void (*next)(void))
{
    next();
    pluginSink = pluginBuild[1];
}

PLUGIN_EXPORT void pelnora_plugin_crash(void)
{
    PLUGIN_FUNCTION(plugin_crash)();
    pluginSink = pluginPages[0];
}

/* Calls into another plugin. */
PLUGIN_EXPORT void pelnora_plugin_call(void (*next)(void))
{
    PLUGIN_FUNCTION(plugin_call)(next);
    pluginSink = pluginBuild[0];
}

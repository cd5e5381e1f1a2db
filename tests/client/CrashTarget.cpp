#include "CrashTarget.h"

#include "NativeTarget.h"
#include "WineTarget.h"

std::unique_ptr<CrashTarget> CrashTarget::make()
{
    if (qEnvironmentVariableIsSet("PELNORA_WINE_EXAMPLE"))
        return std::make_unique<WineTarget>();
    return std::make_unique<NativeTarget>();
}

#pragma once

#include "pelnora/CrashFields.h"
#include "pelnora/pelnora.h"

#include <string>

namespace pelnora {
namespace detail {

// The fields as the C interface takes them, for one call: the C++ interface
// is a thin layer over the C one, so that it serves the DLL and the static
// library alike, whatever compiler built them.
class CFields
{
public:
    explicit CFields(const CrashFields &fields)
        : mFields(pelnora_fields_new())
    {
        set(PELNORA_FIELD_CLIENT_VERSION, fields.clientVersion);
        set(PELNORA_FIELD_OS_VERSION, fields.osVersion);
        set(PELNORA_FIELD_DONGLE_ID, fields.dongleID);
        set(PELNORA_FIELD_REMOTE_ID, fields.remoteID);
        set(PELNORA_FIELD_CUSTOMER_CODE, fields.customerCode);
        set(PELNORA_FIELD_REMARKS, fields.remarks);
        set(PELNORA_FIELD_PROXY_TYPE, fields.proxyType);
        set(PELNORA_FIELD_HOST, fields.host);
        set(PELNORA_FIELD_PORT, fields.port);
        set(PELNORA_FIELD_USER_NAME, fields.userName);
        set(PELNORA_FIELD_PASSWORD, fields.passWord);
        set(PELNORA_FIELD_REALM, fields.realm);
    }
    ~CFields() { pelnora_fields_free(mFields); }
    CFields(const CFields &) = delete;
    CFields &operator=(const CFields &) = delete;

    // Null when out of memory: the calls then answer PELNORA_INVALID_ARGUMENT.
    const pelnora_fields *get() const { return mFields; }

private:
    void set(pelnora_field field, const std::string &value)
    {
        if (mFields && pelnora_fields_set_n(mFields, field, value.data(), value.size()) != PELNORA_OK) {
            pelnora_fields_free(mFields);
            mFields = nullptr;
        }
    }

    pelnora_fields *mFields;
};

// A text the C interface writes into a buffer: asked for its length first.
template <typename Write>
std::string fetchText(Write write)
{
    size_t length = 0;
    write(static_cast<char *>(nullptr), size_t(0), &length);
    std::string text(length, '\0');
    if (length > 0 && write(&text[0], text.size(), &length) != PELNORA_OK)
        return std::string();
    text.resize(length);
    return text;
}

} // namespace detail
} // namespace pelnora

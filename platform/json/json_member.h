// Small tests on the members of a JSON document, shared by every reader of JSON in the client.
#pragma once

#include <nlohmann/json.hpp>

namespace quorin::platform {

// True when the document is an object whose member of that key is itself an object. Never throws,
// whatever the document holds.
inline bool isObjectMember(const nlohmann::json& document, const char* key) {
    if (!document.is_object()) {
        return false;
    }
    const auto member = document.find(key);
    return member != document.end() && member->is_object();
}

}  // namespace quorin::platform

// Checks a value against the JSON Schema that a tool publishes for it, so the
// schema a client sees is the one rule the tool enforces.
//
// Only the keywords the agent's schemas use are understood: type (one name or
// a list), properties, required, additionalProperties (false or a schema),
// items, enum (of strings), minLength (as "not empty": the schemas ask for no
// more than one character), minimum. Others (title, description)
// are passed over. The first fault found is the error, one Spanish line that
// names the member by its path: "mod.source.type: debe ser uno de modrinth,
// curseforge, url, local".
#pragma once

#include <string_view>

#include "agent/json_value.h"
#include "tpack/error.h"

namespace agent {

tpack::Status checkSchema(const Json& schema, const Json& value, std::string_view path = "");

}  // namespace agent

#pragma once
// Masking of a JSON record before it is serialized, so a value is masked in its plain form and never
// needs finding in an escaped one. Every text member is masked; keys are the program's own.
#include "core/json.hpp"
#include "core/secret_mask.hpp"

namespace smoke {

void mask_json_in_place(Json& value, const SecretMask& mask = secret_mask());
Json masked_json(Json value, const SecretMask& mask = secret_mask());

}  // namespace smoke

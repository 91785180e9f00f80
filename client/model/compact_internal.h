#pragma once

#include <string>

#include "core/json/json.h"

namespace lt::model::detail {

// Appends the compact text of a value whose writing cannot fail.
template <class T>
void append_compact(std::string& out, const T& value) {
    json::Writer w(out, json::Style::compact);
    json::Codec<T>::write(w, value);
}

}  // namespace lt::model::detail

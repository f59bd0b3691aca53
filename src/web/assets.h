#pragma once

// The console files embedded at build time.

#include <string_view>

namespace vesk::web {

// The console files compiled into the binary ("index.html", "app.js",
// "style.css"). A view with data() == nullptr when there is no such file; an
// existing empty file gives a non-null empty view.
std::string_view embeddedFile(std::string_view name);

}  // namespace vesk::web

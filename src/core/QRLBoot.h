#pragma once

#include <functional>

// The boot sequence: creates the preference store, applies the preference defaults (registering
// the login item while "add_as_login_item" asks for it) and builds the settings. Must run before
// any other class is used.
void qrl_boot_environment(const std::function<void()> &add_app_to_login_items);

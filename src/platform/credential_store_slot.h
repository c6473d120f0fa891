#pragma once
// The slot behind credential_store(): credential_store.cpp's own, and the tests' installer of an
// in-memory store (tests/support/fake_credential_store.h).

#include <memory>
#include <mutex>

#include "platform/credential_store.h"

namespace quilm::platform::detail {

std::mutex& store_mutex();
// Empty until the first credential_store() call, which puts the Secret Service store there.
std::shared_ptr<CredentialStore>& store_slot();

}  // namespace quilm::platform::detail

#pragma once
// One writer for the console batches of every captured server. A batch handed in while a transaction runs
// goes into the next one, so servers that print at the same moment share a transaction.

#include <boost/asio/awaitable.hpp>

#include "db/database.h"

namespace quilm::server {

// Stores `batch` beside the batches handed in with it and resumes with whether it is in (a failed
// transaction keeps none of them). What `batch` views must stay until then.
boost::asio::awaitable<bool> store_console_batch(const db::ConsoleBatch& batch);

}  // namespace quilm::server

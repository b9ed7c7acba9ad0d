// The package download: one GET per hop over https, every redirect's Location handed to the
// caller's check before it is followed (at most `max_redirects` hops), Content-Length required
// and equal to the declared size, the body held to the declared size and the maximum while it
// arrives, into one buffer reserved up front. Failures are the exact texts the install answers.
// Nothing is logged here: URLs may carry signed queries.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/http_client.h"

namespace workbench::package_download {

struct DownloadOptions {
  std::chrono::milliseconds timeout{120000};  // each request, body included
  int max_redirects = 5;
  std::uint64_t max_bytes = 536870912;  // 512 MiB
  std::string proxy;                    // empty: the environment's proxy variables
};

// `resolve_redirect` gets the URL just requested and the Location header (none when missing)
// and answers the next URL or the refusal text, which the download answers unchanged.
util::Result<std::vector<std::uint8_t>> download_package(
    const std::string& url, std::uint64_t declared_size,
    const util::RedirectCheck& resolve_redirect, const DownloadOptions& options = {});

// The size checks of a downloaded package: the maximum, then equality with the declared size.
util::Result<void> validate_package_size(std::uint64_t size, std::uint64_t declared_size,
                                         std::uint64_t max_bytes = 536870912);

}  // namespace workbench::package_download

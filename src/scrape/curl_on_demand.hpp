#pragma once
// libcurl is not linked: the libcurl functions this program calls are
// defined in curl_on_demand.cpp, and each loads libcurl at its first call.
// A process that is never scraped keeps none of libcurl's libraries (TLS,
// Kerberos, LDAP, SSH...) resident. When libcurl cannot be loaded,
// curl_easy_init answers null and later calls try again.

#include <string>

// Why libcurl could not be loaded the last time it was tried; empty when it
// is loaded or was never tried.
std::string curlLoadFailure();

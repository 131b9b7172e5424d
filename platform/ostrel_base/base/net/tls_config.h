// Trust settings of every TLS connection the base library makes. Certificates
// are always verified (chain to a trusted root, validity, host name); what
// can be changed is only which roots are trusted.
#pragma once

#include <string>
#include <vector>

namespace base::net {

// Trusts the CA certificates of the PEM file at `pem_path` beside the
// system's roots, for connections made from now on (a private deployment's
// CA, or a test CA). False when the file holds no usable certificate.
bool AddTrustedCaFile(const std::string& pem_path);

// The files AddTrustedCaFile accepted so far, in the order given, so that
// transports with a TLS stack of their own trust the same roots.
std::vector<std::string> GetTrustedCaFiles();

}  // namespace base::net

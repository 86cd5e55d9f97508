/*
 * PEM texts of the test CA, two server certificates and their private keys.
 */
#pragma once

namespace thornmere::testing::detail {

extern const char ca_certificate_pem[];
extern const char server_certificate_pem[];
extern const char server_key_pem[];
extern const char self_certificate_pem[];
extern const char self_key_pem[];

} // namespace thornmere::testing::detail

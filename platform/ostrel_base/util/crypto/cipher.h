// Ciphers that outside services dictate: AES in counter mode, RSA with a
// public key, and single DES. Keys always come from the caller (settings or
// the peer); none is built in.
#pragma once

#include <string>
#include <string_view>

namespace util::crypto {

// Cipher types of EncryptCTR/DecryptCTR.
enum CtrCipherType : int {
  kCtrAes128 = 1,  // 16-byte key
};

// Encrypts `length` bytes at `in` with the cipher in counter mode: `key` as
// the cipher type needs, `counter` the 16-byte initial counter block
// (incremented as one big-endian 128-bit number). Writes `length` bytes to
// `out`, which may be `in`. Answers `length`, or -1 for a missing argument,
// a negative length or an unknown cipher type.
int EncryptCTR(const unsigned char* in,
               int length,
               const unsigned char* key,
               const unsigned char* counter,
               unsigned char* out,
               int cipher_type);
// Counter mode is its own inverse; this is EncryptCTR under the name that
// reads right at the caller.
int DecryptCTR(const unsigned char* in,
               int length,
               const unsigned char* key,
               const unsigned char* counter,
               unsigned char* out,
               int cipher_type);

// Paddings of EncryptRsa1024/DecryptRsa1024.
enum RsaPadding : int {
  kRsaPkcs1Padding = 1,  // PKCS #1 v1.5
};

// RSA with a public key in PEM form ("PUBLIC KEY" or "RSA PUBLIC KEY") of at
// least 1024 bits. Encrypting takes at most (key bytes - 11) bytes and gives
// key-size bytes (128 for 1024 bits). Decrypting with the public key recovers
// what the key's owner produced with the private key (a PKCS #1 type 1
// block). `public_key` must be true: private keys are not handled. Both
// answer the empty text on any failure.
std::string EncryptRsa1024(std::string_view data,
                           std::string_view pem_key,
                           int padding,
                           bool public_key);
std::string DecryptRsa1024(std::string_view cipher,
                           std::string_view pem_key,
                           int padding,
                           bool public_key);

// Single DES in ECB mode with PKCS #5 padding under an 8-byte key, the cipher
// text as lower-case hex (safe in a query string). Weak by today's measure;
// only for a service that dictates it. The cipher comes from OpenSSL's legacy
// provider, loaded into a library context of our own; when the provider is
// missing both answer false.
bool DesPkscs5Encrypt(std::string_view plain,
                      std::string_view key,
                      std::string* cipher_hex);
// Takes hex of either case. False for a wrong key length, text that is not
// whole blocks of hex, or bad padding (which a wrong key usually gives).
bool DesPkscs5Decrypt(std::string_view cipher_hex,
                      std::string_view key,
                      std::string* plain);

}  // namespace util::crypto

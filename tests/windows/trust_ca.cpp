// trust_ca FILE.pem: adds every certificate in FILE.pem to the current user's ROOT store, as
// the end-to-end tests need for their CA when fanfetch.exe runs under wine (on Windows, a
// program trusts what the system's stores hold; SSL_CERT_FILE is not read). Exit status 0
// when every certificate was added.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trust_ca FILE.pem\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                  CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (root == nullptr) {
    std::fprintf(stderr, "trust_ca: cannot open the ROOT store (%lu)\n", GetLastError());
    return 1;
  }
  int added = 0;
  for (std::size_t at = 0; (at = pem.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos;) {
    const std::size_t end = pem.find("-----END CERTIFICATE-----", at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + 25 - at);
    at = end;
    DWORD len = 0;
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &len, nullptr, nullptr)) {
      continue;
    }
    std::vector<BYTE> der(len);
    CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                         CRYPT_STRING_BASE64HEADER, der.data(), &len, nullptr, nullptr);
    if (!CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), len,
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      std::fprintf(stderr, "trust_ca: cannot add a certificate (%lu)\n", GetLastError());
      CertCloseStore(root, 0);
      return 1;
    }
    ++added;
  }
  CertCloseStore(root, 0);
  if (added == 0) {
    std::fprintf(stderr, "trust_ca: no certificate in %s\n", argv[1]);
    return 1;
  }
  return 0;
}

/*
 * Reports total physical memory and checks an executable's Authenticode signature. verifyPublisher
 * runs WinVerifyTrust with revocation checked over the whole chain, reads the signer's display
 * name from the state the check keeps, and then closes that state before judging. It throws when
 * the signature fails or when the signer differs from the expected publisher.
 */
#include <windows.h>
// After windows.h, which they need.
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include "common/platform/facilities.h"
#include "common/platform/win32/text.h"

namespace bm::platform {

std::uint64_t physicalMemoryBytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  // Gives 0 when the query fails.
  if (!GlobalMemoryStatusEx(&status)) return 0;
  return status.ullTotalPhys;
}

namespace {

// The simple display name of the certificate that signed the file whose check `stateData` holds.
std::wstring signerName(HANDLE stateData) {
  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(stateData);
  if (!provider) return {};
  CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
  if (!signer || signer->csCertChain == 0 || !signer->pasCertChain) return {};
  PCCERT_CONTEXT certificate = signer->pasCertChain[0].pCert;
  if (!certificate) return {};
  DWORD length = CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  // The length counts the terminating NUL, so 1 means an empty name.
  if (length <= 1) return {};
  std::wstring name(length, L'\0');
  CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), length);
  // Drops the NUL the API wrote into the string's last slot.
  name.resize(length - 1);
  return name;
}

}  // namespace

void verifyPublisher(const std::filesystem::path& file, const std::string& publisher) {
  std::wstring path = file.wstring();
  WINTRUST_FILE_INFO fileInfo{};
  fileInfo.cbStruct = sizeof fileInfo;
  fileInfo.pcwszFilePath = path.c_str();

  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &fileInfo;
  data.dwStateAction = WTD_STATEACTION_VERIFY;

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  LONG verdict = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  // The signer is read only from a successful check, while its state is still open.
  std::wstring signer = verdict == ERROR_SUCCESS ? signerName(data.hWVTStateData) : std::wstring();
  // The state the check kept must be released whatever it said.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  if (verdict != ERROR_SUCCESS)
    throw std::runtime_error("signature absente ou invalide (code " + std::to_string(static_cast<unsigned long>(verdict)) + ")");
  // The comparison is exact on the wide form, case included.
  if (signer != widen(publisher))
    throw std::runtime_error("signé par « " + narrow(signer) + " » au lieu de « " + publisher + " »");
}

}  // namespace bm::platform

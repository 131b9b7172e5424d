/*
 * Handles a JSON policy file in two separate steps: one opens the file and returns its text only
 * after type, owner, mode and size have passed, the other turns such text into a map of strings
 * and booleans. Neither step calls the other, so a caller chains them. No state is kept between
 * calls. A refusal shows as an empty result, and the file step also puts its reason in `why`.
 */
#include "kevda/services/account/login_policy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json/json_value.h"

namespace kevda {

namespace {

// The first `max_chars` characters of UTF-8 text (the parser has checked the
// encoding, so a lead byte starts each character).
std::string CutChars(const std::string& text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The cut falls on a lead
    // byte, so no character is split: "aéb" (4 bytes) with a limit of 2 is cut at index 3 and
    // gives "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
      continue;
    if (chars == max_chars)
      return text.substr(0, i);
    ++chars;
  }
  return text;
}

size_t CountChars(const std::string& text) {
  size_t chars = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
      ++chars;
  }
  return chars;
}

}  // namespace

base::variant::Variant ParseLoginPolicy(std::string_view text) {
  base::json::JsonValue json;
  if (json.ParseFromJson(text.data(), text.size()) != 0 || !json.IsObject())
    return {};
  base::variant::Variant map(base::variant::kVariantTypeMap);
  bool kept = false;
  for (const auto& [name, value] : json) {
    if (name.empty() || CountChars(name) > kLoginPolicyMaxChars)
      continue;
    if (value.IsString()) {
      map[name] = CutChars(value.AsString(), kLoginPolicyMaxChars);
    } else if (value.IsInteger()) {
      // 1 becomes true; 0, 2 and -1 become false, and the member still counts as kept.
      map[name] = value.AsInteger() == 1;
    } else {
      continue;
    }
    kept = true;
  }
  return kept ? map : base::variant::Variant();
}

std::optional<std::string> ReadLoginPolicyFile(const std::string& path,
                                               const LoginPolicyFileRule& rule,
                                               std::string* why) {
  auto refuse = [why](std::string reason) -> std::optional<std::string> {
    if (why)
      *why = std::move(reason);
    return std::nullopt;
  };
  if (path.empty())
    return refuse("absent");
  // The checks are made on the open file, so a file swapped in between
  // cannot slip past them; a link is not followed.
  const int fd = ::open(
      path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the regular-file test
  // then refuses it.
  if (fd < 0) {
    return refuse(errno == ENOENT || errno == ENOTDIR
                      ? "absent"
                      : std::string("cannot open: ") + std::strerror(errno));
  }
  // Closes the descriptor on each return below, refusals included.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return refuse(std::string("cannot stat: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    return refuse("not a regular file");
  if (st.st_uid != rule.owner) {
    return refuse("owned by uid " + std::to_string(st.st_uid) + ", not " +
                  std::to_string(rule.owner));
  }
  if (st.st_mode & S_IWOTH)
    return refuse("writable by others");
  if (rule.refuse_group_writable && (st.st_mode & S_IWGRP))
    return refuse("writable by its group");
  if (st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > kLoginPolicyMaxFileSize)
    return refuse("larger than 64 KiB");
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      // A signal interrupted the read before any byte arrived; nothing is lost by trying again.
      if (errno == EINTR)
        continue;
      return refuse(std::string("cannot read: ") + std::strerror(errno));
    }
    if (n == 0)
      break;
    text.append(buffer, static_cast<size_t>(n));
    // The file may grow after the size was checked.
    if (text.size() > kLoginPolicyMaxFileSize)
      return refuse("larger than 64 KiB");
  }
  return text;
}

}  // namespace kevda

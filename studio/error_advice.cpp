#include "error_advice.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <system_error>

namespace studio {
namespace {

bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Whether a message of the layer that prefixes its texts with `layer` ("zip: ",
// "json: ") is in `text`: at its start or after the context put in front of it,
// never inside a file name such as "manifest.json: No such file".
bool fromLayer(std::string_view text, std::string_view layer) {
  for (auto at = text.find(layer); at != std::string_view::npos; at = text.find(layer, at + 1)) {
    if (at == 0 || text.substr(0, at).ends_with(": ")) return true;
  }
  return false;
}

// The operating system's texts for the codes below, for the failures that were
// passed on as text alone and so lost their code on the way.
std::optional<std::errc> codeFromText(std::string_view text) {
  struct Known {
    std::string_view text;
    std::errc code;
  };
  static constexpr std::array kKnown = {
      Known{": No space left on device", std::errc::no_space_on_device},
      Known{": Disk quota exceeded", std::errc::no_space_on_device},
      Known{"zip: not enough space in ", std::errc::no_space_on_device},
      Known{": Read-only file system", std::errc::read_only_file_system},
      Known{": Permission denied", std::errc::permission_denied},
      Known{": Operation not permitted", std::errc::operation_not_permitted},
  };
  for (const auto& known : kKnown) {
    if (holds(text, known.text)) return known.code;
  }
  return std::nullopt;
}

std::optional<std::string> adviceForCode(std::errc code) {
  switch (code) {
    case std::errc::no_space_on_device:
      return "No queda lugar en el disco. Liberá espacio y volvé a intentarlo.";
    case std::errc::read_only_file_system:
      return "El disco es de solo lectura. Elegí una carpeta en un disco donde se pueda escribir.";
    case std::errc::permission_denied:
    case std::errc::operation_not_permitted:
      return "El estudio no tiene permiso sobre ese archivo o carpeta. Revisá sus permisos o elegí otra ubicación.";
    default:
      return std::nullopt;
  }
}

std::optional<std::errc> knownCode(const tpack::Error& error) {
  const auto code = error.code();
  if (code && code.category() == std::generic_category()) {
    switch (static_cast<std::errc>(code.value())) {
      case std::errc::no_space_on_device:
      case std::errc::read_only_file_system:
      case std::errc::permission_denied:
      case std::errc::operation_not_permitted:
        return static_cast<std::errc>(code.value());
      default:
        break;
    }
  }
  // EDQUOT has no std::errc of its own; a full quota is a full disk to the author.
  if (code && code.category() == std::generic_category() && code.value() == EDQUOT) {
    return std::errc::no_space_on_device;
  }
  return codeFromText(error.text());
}

// What the archive layer says of an archive whose bytes are not what its
// directory promises: cut short, overwritten, or mangled in transit.
constexpr std::array kDamagedArchive = {
    std::string_view("zip: checksum error"),
    std::string_view(": corrupt compressed data"),
    std::string_view(": data cut short by the end of the file"),
    std::string_view(": bad local header"),
    std::string_view(": data runs into the central directory"),
    std::string_view(": entry shorter than its declared size"),
    std::string_view(": data larger than its declared size"),
};

std::optional<std::string> adviceForText(const std::string& text) {
  if (holds(text, "zip: not a valid zip file")) {
    return "El archivo no es un pack: no es un archivo .tpack. Elegí un .tpack exportado por el estudio "
           "o el JSON de un launcher.";
  }
  const bool overlap = holds(text, "zip: the data of ") && holds(text, " overlap");
  if (overlap || std::any_of(kDamagedArchive.begin(), kDamagedArchive.end(),
                             [&](std::string_view mark) { return fromLayer(text, "zip: ") && holds(text, mark); })) {
    return "El archivo del pack está dañado (quizás se cortó la descarga o la copia). Conseguí una copia nueva "
           "y volvé a importarla.";
  }
  static const std::regex kSyntax(R"(json: syntax error at line (\d+), column (\d+))");
  if (std::smatch at; std::regex_search(text, at, kSyntax)) {
    return "El manifest del pack está mal escrito en la línea " + at[1].str() + ", columna " + at[2].str() +
           ". Corregilo con un editor de texto (o volvé a exportar el pack) y probá de nuevo.";
  }
  if (fromLayer(text, "json: ")) {
    return "El manifest del pack tiene un valor que el estudio no entiende. Corregilo con un editor de texto "
           "(o volvé a exportar el pack) y probá de nuevo.";
  }
  return std::nullopt;
}

}  // namespace

tpack::Error adviseAuthor(tpack::Error error) {
  auto advice = [&]() -> std::optional<std::string> {
    if (const auto code = knownCode(error)) return adviceForCode(*code);
    return adviceForText(error.text());
  }();
  if (!advice) return error;
  return tpack::Error::WrapFormat(*advice + " Detalle: %w", std::move(error));
}

}  // namespace studio

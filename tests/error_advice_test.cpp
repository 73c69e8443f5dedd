/*
 * Checks studio::adviseAuthor, which puts a Spanish explanation before a failure's text, joined by
 * " Detalle: ", while keeping the original as its cause with the same code. The first test feeds
 * it errors of each kind directly. The second goes through a Bindings page built for the author,
 * where only an operation's own failure is advised; the binding's argument messages, and the
 * fixture's plain call, come back unchanged.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "error_advice.h"
#include "studio_fixture.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// The exact advice texts the cases expect; a change to adviseAuthor's wording has to be made here
// as well.
constexpr std::string_view kNotAPack =
    "El archivo no es un pack: no es un archivo .tpack. Elegí un .tpack exportado por el estudio o el JSON de un "
    "launcher.";
constexpr std::string_view kDamaged =
    "El archivo del pack está dañado (quizás se cortó la descarga o la copia). Conseguí una copia nueva y volvé a "
    "importarla.";
constexpr std::string_view kFull = "No queda lugar en el disco. Liberá espacio y volvé a intentarlo.";
constexpr std::string_view kDenied =
    "El estudio no tiene permiso sobre ese archivo o carpeta. Revisá sus permisos o elegí otra ubicación.";
constexpr std::string_view kReadOnly =
    "El disco es de solo lectura. Elegí una carpeta en un disco donde se pueda escribir.";
constexpr std::string_view kBadValue =
    "El manifest del pack tiene un valor que el estudio no entiende. Corregilo con un editor de texto (o volvé a "
    "exportar el pack) y probá de nuevo.";

std::string syntaxAdvice(int line, int column) {
  return "El manifest del pack está mal escrito en la línea " + std::to_string(line) + ", columna " +
         std::to_string(column) + ". Corregilo con un editor de texto (o volvé a exportar el pack) y probá de nuevo.";
}

// The kinds as the layers below write them: by code where the failure kept one,
// by text where it came as text alone (and in a Spanish locale the system's
// texts are Spanish: the code decides there).
TEST(AdviseAuthor, PutsTheExplanationBeforeTheOriginalText) {
  struct Case {
    tpack::Error error;
    std::string advice;  // empty: the error comes back as it was
  };
  // Puts a prefix before the cause's text, so a case can check that advice looks past such a
  // prefix to the failure beneath it.
  const auto wrapped = [](std::string_view prefix, tpack::Error cause) { return tpack::Error::Wrap(prefix, cause); };
  // Disk-full cases come by errno (ENOSPC, EDQUOT) and by English text alone; the one with Spanish
  // text carries no_space_on_device, and that code decides it. A missing file, a cancel or an
  // unsupported method get no advice.
  const Case cases[] = {
      {tpack::Error("zip: not a valid zip file: /home/ana/roto.tpack"), std::string(kNotAPack)},
      {wrapped("importar", tpack::Error("zip: not a valid zip file: /x.zip")), std::string(kNotAPack)},
      {tpack::Error("zip: checksum error"), std::string(kDamaged)},
      {tpack::Error("zip: mods/a.jar: corrupt compressed data"), std::string(kDamaged)},
      {tpack::Error("zip: mods/a.jar: data cut short by the end of the file"), std::string(kDamaged)},
      {tpack::Error("zip: the data of a and b overlap"), std::string(kDamaged)},
      {tpack::Error("json: syntax error at line 2, column 1: unexpected character or misplaced separator"),
       syntaxAdvice(2, 1)},
      {wrapped("leer manifest", tpack::Error("json: syntax error at line 14, column 7: unclosed string")),
       syntaxAdvice(14, 7)},
      {tpack::Error("json: id: expected string, found number"), std::string(kBadValue)},
      {tpack::SystemError("write", "/w/p/manifest.json", ENOSPC), std::string(kFull)},
      {tpack::Error("write /w/p/manifest.json: No queda espacio en el dispositivo",
                    std::make_error_code(std::errc::no_space_on_device)),
       std::string(kFull)},
      {tpack::SystemError("write", "/w/p/icon.png", EDQUOT), std::string(kFull)},
      {tpack::Error("write /w/p/manifest.json: No space left on device"), std::string(kFull)},
      {tpack::Error("zip: not enough space in /w: the entries need 9 bytes, 2 are free",
                    std::make_error_code(std::errc::no_space_on_device)),
       std::string(kFull)},
      {wrapped("guardar", tpack::SystemError("open", "/w/p/manifest.json", EACCES)), std::string(kDenied)},
      {tpack::SystemError("rename", "/w/p", EPERM), std::string(kDenied)},
      {tpack::Error("open /w/p/manifest.json: Permission denied"), std::string(kDenied)},
      {tpack::SystemError("mkdir", "/media/cd/p", EROFS), std::string(kReadOnly)},
      // Nothing the author can act on, or already said for the author.
      {tpack::Error("cancelado"), ""},
      {tpack::Error("id vacío"), ""},
      {tpack::SystemError("open", "/w/nope/manifest.json", ENOENT), ""},
      {tpack::Error("zip: mods/a.jar: compression method 12 (bzip2) is not supported"), ""},
  };
  for (const auto& c : cases) {
    const auto advised = studio::adviseAuthor(c.error);
    // Without advice, the returned text must equal the input's exactly.
    if (c.advice.empty()) {
      EXPECT_EQ(advised.text(), c.error.text());
      continue;
    }
    // The whole original text follows, wrap prefix included.
    EXPECT_EQ(advised.text(), c.advice + " Detalle: " + c.error.text());
    ASSERT_NE(advised.cause(), nullptr) << c.error.text();
    EXPECT_EQ(advised.code(), c.error.code()) << c.error.text();  // the cause stays reachable
  }
}

// What the page gets, through the table as the shells build it: the operation's
// failure advised, the binding's own messages and the tests' plain table as they were.
using AuthorsTable = StudioTest;

TEST_F(AuthorsTable, AdvisesTheOperationsFailuresOnly) {
  // The ForAuthor tag makes this table advise failures; the fixture's call below uses the tests'
  // plain table and gets the bare error.
  const studio::Bindings page(app, studio::Bindings::ForAuthor{});
  fs::create_directories(project("roto"));
  spit(project("roto") + "/manifest.json", "{\n  \"id\": \"roto\",\n  ]\n}");
  const std::string broken = "json: syntax error at line 3, column 3: unexpected character or misplaced separator";
  EXPECT_ERROR_TEXT(page.call("LoadProject", R"(["roto"])"), syntaxAdvice(3, 3) + " Detalle: " + broken);
  EXPECT_ERROR_TEXT(call("LoadProject", R"(["roto"])"), broken);

  // Bytes that are no zip under a .tpack name; the Detalle part keeps the full path.
  spit(data / "foto.tpack", "no soy un zip");
  shell.answerDialog(data / "foto.tpack");
  EXPECT_ERROR_TEXT(page.call("ImportTPack", "[]"),
                    std::string(kNotAPack) + " Detalle: zip: not a valid zip file: " + (data / "foto.tpack"));

  // In ["a",] the ']' sits at column 6; this is the binding's own message about its arguments, so
  // it is not advised although it is a JSON syntax error.
  EXPECT_ERROR_TEXT(page.call("LoadProject", R"(["a",])"),
                    "LoadProject: argumentos: json: syntax error at line 1, column 6: unexpected character or "
                    "misplaced separator");
  // A wrongly typed field in argument 1 likewise keeps the binding's plain text, not kBadValue's
  // advice.
  EXPECT_ERROR_TEXT(page.call("SaveProject", R"([{"id": "x", "format_version": "1"}])"),
                    "SaveProject: argumento 1: json: format_version: expected integer, found string");
}

}  // namespace

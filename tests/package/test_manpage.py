"""packaging/manpage.py: markdown of the README's settings turned into roff. Text that roff would
take for a request or an escape must come out as text, and a table the page cannot show must
stop the build rather than lose a setting."""
import os
import sys
import unittest

sys.path.insert(0, os.environ.get("PACKAGING_DIR", ""))
import manpage  # noqa: E402


def readme(settings):
    return "# Title\n\nIntro text.\n\n## Settings\n\n" + settings + "\n## Next\n\nNot in the page.\n"


TABLE_HEAD = "| variable | default | meaning |\n|---|---|---|\n"


class ManPageTest(unittest.TestCase):
    def environment(self, settings):
        page = manpage.page(readme(settings), "1.2.3")
        return page.split("\n.SH ENVIRONMENT\n", 1)[1].split("\n.SH ", 1)[0].splitlines()

    def test_settings_become_roff_text(self):
        cases = [
            # (README settings markdown, a line the ENVIRONMENT section must hold)
            (TABLE_HEAD + "| `PORT` | `10533` | the port |\n", "\\fB\\%PORT\\fR"),
            (TABLE_HEAD + "| `PORT` | `10533` | the port |\n", "Default: \\fB\\%10533\\fR"),
            # A line that starts with a dot or a quote would be a roff request.
            (TABLE_HEAD + "| `A` | unset | .dotfiles are read |\n", "\\&.dotfiles are read"),
            ("'quoted' first word.\n", "\\&'quoted' first word."),
            ("    .hidden\n", "\\&.hidden"),
            # roff's escape character, in prose and in code.
            (TABLE_HEAD + "| `A` | `C:\\dir` | a \\ b |\n", "a \\e b"),
            (TABLE_HEAD + "| `A` | `C:\\dir` | a \\ b |\n", "Default: \\fB\\%C:\\edir\\fR"),
            # A bar escaped inside a cell stays in that cell.
            (TABLE_HEAD + "| `A` | `x\\|y` | m |\n", "Default: \\fB\\%x|y\\fR"),
            # Hyphens in code are minus signs, in prose hyphens; a link keeps its text.
            ("Run `--user` mode, well-known [here](http://x.example).\n",
             "Run \\fB\\%\\-\\-user\\fR mode, well-known here."),
            # Several names in one row all appear in the entry's tag.
            (TABLE_HEAD + "| `A`, `B` | unset | m |\n", "\\fB\\%A\\fR, \\fB\\%B\\fR"),
        ]
        for settings, line in cases:
            with self.subTest(settings=settings, line=line):
                self.assertIn(line, self.environment(settings))

    def test_section_ends_at_the_next_heading(self):
        env = "\n".join(self.environment("Only this.\n"))
        self.assertIn("Only this.", env)
        self.assertNotIn("Not in the page", env)

    def test_unusable_input_stops_the_build(self):
        cases = [
            ("a row of two cells", readme(TABLE_HEAD + "| `A` | m |\n")),
            ("a table without its separator row", readme("| a | b | c |\n| `A` | x | m |\n")),
            ("no settings section", "# Title\n\nIntro.\n"),
        ]
        for name, text in cases:
            with self.subTest(name):
                with self.assertRaises(SystemExit) as caught:
                    manpage.page(text, "1.2.3")
                self.assertIn("manpage.py:", str(caught.exception.code))

    def test_header_names_the_version_and_the_summary(self):
        page = manpage.page(readme("Text.\n"), "1.2.3").splitlines()
        self.assertEqual(page[0], '.TH TORVEX\\-ENGINE 1 "" "torvex-engine 1.2.3" "User Commands"')
        # whatis and apropos read "name \- summary" from the NAME section.
        self.assertEqual(page[page.index(".SH NAME") + 1],
                         "torvex\\-engine \\- " + manpage.SUMMARY)

    def test_page_has_the_sections_a_daemon_user_looks_for(self):
        page = manpage.page(readme("Text.\n"), "1.2.3").splitlines()
        headings = [line[4:] for line in page if line.startswith(".SH ")]
        self.assertEqual(headings, ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT",
                                    "SIGNALS", "EXIT STATUS", "FILES", "SEE ALSO"])
        text = "\n".join(page)
        for mark in ("\\fB\\-\\-version\\fR", "\\fBSIGHUP\\fR", ".B 2"):
            self.assertIn(mark, text)


if __name__ == "__main__":
    unittest.main()

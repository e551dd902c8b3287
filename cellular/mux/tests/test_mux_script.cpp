// cmux.conf lines as the multiplexers take them, and the shell line a
// TEMPLATE makes of the modem's reply.
#include <gtest/gtest.h>

#include <string>

#include "mux_script.hpp"

using namespace saltrune::mux;

// In these cases "~~" parts the command from the expected reply and "||" starts the template,
// which may be missing, as may the expected reply. A "---" ends the script even inside x---y, and
// a line with none of these marks is a note.
TEST(MuxScript, LinesOfTheScript) {
    struct Case {
        const char* line;
        ScriptLine kind;
        const char* command;
        const char* expect;
        const char* tmpl;
    } cases[] = {
        {"AT~~OK\n", ScriptLine::Command, "AT", "OK", ""},
        {"AT+GMM~~OK||echo '%s' >> /tmp/CMUX.txt\n", ScriptLine::Command, "AT+GMM", "OK",
         "echo '%s' >> /tmp/CMUX.txt"},
        {"AT+CMUX=0~~OK||echo 'MUX Started %s' >> /tmp/CMUX.txt; /etc/init.d/S15cellmodem restart &\n",
         ScriptLine::Command, "AT+CMUX=0", "OK", "echo 'MUX Started %s' >> /tmp/CMUX.txt; /etc/init.d/S15cellmodem restart &"},
        {"----\n", ScriptLine::End, "", "", ""},
        {"x---y\n", ScriptLine::End, "", "", ""},
        {"CM_CommPort=/dev/ttyS8\n", ScriptLine::Note, "", "", ""},
        {"\n", ScriptLine::Note, "", "", ""},
        {"AT~~\n", ScriptLine::Command, "AT", "", ""},
    };
    for (const Case& c : cases) {
        saltrune::CmuxLine l;
        ASSERT_EQ(eScriptLine(c.line, &l), c.kind) << c.line;
        // Only a command has parts to compare; for an end line bCmuxLine is not even called.
        if (c.kind != ScriptLine::Command) continue;
        EXPECT_EQ(l.sCommand, c.command) << c.line;
        EXPECT_EQ(l.sExpect, c.expect) << c.line;
        EXPECT_EQ(l.sTemplate, c.tmpl) << c.line;
    }
}

TEST(MuxScript, ReplyEntersTheTemplateAsData) {
    // Each carriage return and line feed becomes its own blank, so the length stays 20: 2 + 10 + 4
    // + 2 + 2.
    EXPECT_EQ(sReplyText(std::string_view("\r\nSARA-R410M\r\n\r\nOK\r\n", 20)), "  SARA-R410M    OK  ");
    // The length is given because a view made from the bare literal would already stop at the NUL.
    EXPECT_EQ(sReplyText(std::string_view("A\0B", 3)), "A");
    struct Case {
        const char* tmpl;
        const char* reply;
        const char* shell;
    } cases[] = {
        {"echo '%s' >> /tmp/CMUX.txt", "  SARA  OK  ", "echo '  SARA  OK  ' >> /tmp/CMUX.txt"},
        {"echo '%s' >> /tmp/CMUX.txt", "X'$(touch /tmp/m)'", "echo 'X'\\''$(touch /tmp/m)'\\''' >> /tmp/CMUX.txt"},
        {"echo '%s'", "''", "echo ''\\'''\\'''"},
        {"echo done", "ignored", "echo done"},
        // Only the first slot takes the reply; the rest of the template is text.
        {"echo '%s' '%s'", "a", "echo 'a' '%s'"},
    };
    for (const Case& c : cases) {
        std::string out;
        ASSERT_TRUE(bFillTemplate(c.tmpl, c.reply, &out)) << c.reply;
        // The $(...) case stays text for the shell: each quote of the reply closes the word, adds
        // an escaped quote and opens the word again.
        EXPECT_EQ(out, c.shell);
    }
}

TEST(MuxScript, ExpansionBeyondTheRoomIsNotCut) {
    const std::string tmpl = "echo '%s' >> /tmp/CMUX.txt";  // 24 characters besides the slot
    std::string out = "kept";
    // 255 less the template's 24 leaves 231 characters for the reply. 231 fill the room exactly,
    // 232 are refused, and 229 with one quote count as 233.
    const size_t fits = SHELL_LINE_ROOM - (tmpl.size() - 2);
    EXPECT_TRUE(bFillTemplate(tmpl, std::string(fits, 'a'), &out));
    EXPECT_EQ(out.size(), SHELL_LINE_ROOM);
    out = "kept";
    EXPECT_FALSE(bFillTemplate(tmpl, std::string(fits + 1, 'a'), &out));
    EXPECT_EQ(out, "kept");
    // Quotes count as the four characters they become.
    EXPECT_FALSE(bFillTemplate(tmpl, std::string(fits - 2, 'a') + "'", &out));
    // A template without a slot is held to the same room, whatever the reply.
    EXPECT_FALSE(bFillTemplate(std::string(300, 'x'), "", &out));
}

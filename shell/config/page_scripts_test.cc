#include "config/page_scripts.h"

#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "util/file/temp_dir_for_test.h"

namespace tavelin::config {
namespace {

using base::json::JsonValue;

struct Call {
  const char* run;
  std::vector<const char*> expect;
};

struct ScriptCase {
  const char* plugin_key;
  const char* property;
  std::vector<const char*> functions;
  std::vector<const char*> enumerations;
  std::vector<const char*> refuse;
  std::vector<Call> calls;
};

// What each script offers and which command keys each function invokes.
const std::vector<ScriptCase>& Cases() {
  static const std::vector<ScriptCase> cases = {
      {"autostart",
       "autostart",
       {"enable", "disable", "isEnabled"},
       {},
       // No capability grants automatic start: the page sees the refusal.
       {"plugin:autostart|enable"},
       {{R"(let refused = false;
            await api.enable().catch((e) => { refused = /not allowed/.test(e.message); });
            if (!refused) throw new Error('enable was not refused');)",
         {"plugin:autostart|enable"}},
        {"await api.disable(); await api.isEnabled();",
         {"plugin:autostart|disable", "plugin:autostart|is_enabled"}}}},
      {"clipboard-manager",
       "clipboardManager",
       {"writeText", "readText", "writeHtml", "clear", "readImage",
        "writeImage"},
       {},
       {},
       {{"await api.writeText('x'); await api.readText(); "
         "await api.writeHtml('<b>x</b>', 'x'); await api.clear();",
         {"plugin:clipboard-manager|write_text",
          "plugin:clipboard-manager|read_text",
          "plugin:clipboard-manager|write_html",
          "plugin:clipboard-manager|clear"}},
        {R"(const image = await api.readImage();
            const rgba = await image.rgba();
            if (!(rgba instanceof Uint8Array) || rgba.length !== 4) throw new Error('rgba');
            await image.size(); await image.close();
            await api.writeImage(new Uint8Array([1, 2]));
            if (JSON.stringify(__calls__[4].args.image) !== '[1,2]') throw new Error('bytes');)",
         {"plugin:clipboard-manager|read_image", "plugin:image|rgba",
          "plugin:image|size", "plugin:resources|close",
          "plugin:clipboard-manager|write_image"}}}},
      {"dialog",
       "dialog",
       {"ask", "confirm", "message", "open", "save"},
       {},
       {},
       {{R"(await api.ask('q', 'Title'); await api.confirm('q');
            await api.message('m', {kind: 'info'}); await api.open({multiple: true});
            await api.save();
            if (__calls__[0].args.title !== 'Title') throw new Error('title');)",
         {"plugin:dialog|ask", "plugin:dialog|confirm", "plugin:dialog|message",
          "plugin:dialog|open", "plugin:dialog|save"}}}},
      {"fs",
       "fs",
       {"copyFile", "create", "exists", "lstat", "mkdir", "open", "readDir",
        "readFile", "readTextFile", "readTextFileLines", "remove", "rename",
        "size", "stat", "truncate", "watch", "watchImmediate", "writeFile",
        "writeTextFile"},
       {"BaseDirectory", "SeekMode"},
       {},
       {{R"(await api.copyFile('a', 'b'); await api.exists('a');
            await api.lstat('a'); await api.mkdir('d', {baseDir: api.BaseDirectory.AppData});
            await api.readDir('d'); await api.remove('a'); await api.rename('a', 'b');
            await api.size('a'); await api.stat('a'); await api.truncate('a', 1);
            if (__calls__[3].args.options.baseDir !== 'appdata') throw new Error('baseDir');)",
         {"plugin:fs|copy_file", "plugin:fs|exists", "plugin:fs|lstat",
          "plugin:fs|mkdir", "plugin:fs|read_dir", "plugin:fs|remove",
          "plugin:fs|rename", "plugin:fs|size", "plugin:fs|stat",
          "plugin:fs|truncate"}},
        {R"(const file = await api.create('a');
            const buffer = new Uint8Array(4);
            if (await file.read(buffer) !== 2 || buffer[1] !== 2) throw new Error('read');
            await file.seek(0, api.SeekMode.Start); await file.stat(); await file.truncate(1);
            await file.write('x'); await file.close();
            await api.open('a');)",
         {"plugin:fs|create", "plugin:fs|read", "plugin:fs|seek",
          "plugin:fs|fstat", "plugin:fs|ftruncate", "plugin:fs|write",
          "plugin:resources|close", "plugin:fs|open"}},
        {R"(const bytes = await api.readFile('a');
            if (bytes[0] !== 104) throw new Error('bytes');
            if (await api.readTextFile('a') !== 'hi') throw new Error('text');
            const lines = [];
            for await (const line of await api.readTextFileLines('a')) lines.push(line);
            if (lines.length !== 2) throw new Error('lines');
            await api.writeFile('a', new Uint8Array([1])); await api.writeTextFile('a', 't');)",
         {"plugin:fs|read_file", "plugin:fs|read_text_file",
          "plugin:fs|read_text_file_lines",
          "plugin:fs|read_text_file_lines_next",
          "plugin:fs|read_text_file_lines_next",
          "plugin:fs|read_text_file_lines_next", "plugin:fs|write_file",
          "plugin:fs|write_text_file"}},
        {R"(let seen = 0;
            const stop = await api.watch('a', () => { ++seen; });
            __fire__(__calls__[0].args.onEvent, {paths: ['a']});
            await stop();
            const stop2 = await api.watchImmediate(['a', 'b'], () => {});
            await stop2();
            if (seen !== 1 || __calls__[2].args.options.delayMs !== null) throw new Error('watch');)",
         {"plugin:fs|watch", "plugin:fs|unwatch", "plugin:fs|watch",
          "plugin:fs|unwatch"}}}},
      {"global-shortcut",
       "globalShortcut",
       {"isRegistered", "register", "unregister", "unregisterAll"},
       {},
       {},
       {{R"(let pressed = false;
            await api.register('CommandOrControl+K', () => { pressed = true; });
            __fire__(__calls__[0].args.handler, {shortcut: 'CommandOrControl+K', state: 'Pressed'});
            if (!pressed) throw new Error('handler');
            await api.isRegistered('CommandOrControl+K');
            await api.unregister(['CommandOrControl+K']); await api.unregisterAll();)",
         {"plugin:global-shortcut|register",
          "plugin:global-shortcut|is_registered",
          "plugin:global-shortcut|unregister",
          "plugin:global-shortcut|unregister_all"}}}},
      {"http",
       "http",
       {"fetch"},
       {},
       {},
       {{R"(const response = await api.fetch('https://example.com/', {method: 'POST', body: 'hi'});
            if (response.status !== 200 || await response.text() !== 'hi') throw new Error('response');
            if (JSON.stringify(__calls__[0].args.clientConfig.data) !== '[104,105]') throw new Error('body');)",
         {"plugin:http|fetch", "plugin:http|fetch_send",
          "plugin:http|fetch_read_body"}},
        {R"(const controller = new AbortController();
            const pending = api.fetch('https://example.com/', {signal: controller.signal});
            await new Promise((resolve) => setTimeout(resolve, 5));
            controller.abort();
            let aborted = false;
            await pending.catch((e) => { aborted = e.name === 'AbortError'; });
            if (!aborted) throw new Error('not aborted');)",
         {"plugin:http|fetch", "plugin:http|fetch_send",
          "plugin:http|fetch_cancel"}}}},
      {"log",
       "log",
       {"trace", "debug", "info", "warn", "error", "attachLogger",
        "attachConsole"},
       {},
       {},
       {{R"(await api.trace('t'); await api.debug('d'); await api.info('i');
            await api.warn('w'); await api.error('e');
            if (__calls__.map((c) => c.args.level).join() !== '1,2,3,4,5') throw new Error('levels');)",
         {"plugin:log|log", "plugin:log|log", "plugin:log|log",
          "plugin:log|log", "plugin:log|log"}},
        {R"(const records = [];
            const detach = await api.attachLogger((r) => records.push(r));
            const listen = __calls__[0].args;
            if (listen.event !== 'log://log') throw new Error('event');
            __fire__(listen.handler, {event: 'log://log', payload: {level: 3, message: 'm'}});
            if (records.length !== 1 || records[0].message !== 'm') throw new Error('record');
            await detach();
            if (__calls__[1].args.eventId !== 3) throw new Error('event id');)",
         {"plugin:event|listen", "plugin:event|unlisten"}}}},
      {"opener",
       "opener",
       {"openUrl", "openPath", "revealItemInDir"},
       {},
       {},
       {{"await api.openUrl('https://example.com/'); await "
         "api.openPath('/tmp/a', 'xdg-open');"
         "await api.revealItemInDir('/tmp/a');",
         {"plugin:opener|open_url", "plugin:opener|open_path",
          "plugin:opener|reveal_item_in_dir"}}}},
      {"os",
       "os",
       {"arch", "eol", "exeExtension", "family", "hostname", "locale",
        "platform", "type", "version"},
       {},
       {},
       {{R"(if (api.arch() !== 'x86_64' || api.type() !== 'linux' || api.eol() !== '\n' ||
                api.family() !== 'unix' || api.platform() !== 'linux' ||
                api.version() !== '6.1.0' || api.exeExtension() !== '') {
              throw new Error('facts');
            }
            await api.hostname(); await api.locale();)",
         {"plugin:os|hostname", "plugin:os|locale"}}}},
      {"updater",
       "updater",
       {"check"},
       {},
       {},
       {{R"(// The download ends only once its progress has arrived.
            let finishDownload;
            __overrides__['plugin:updater|download'] =
                new Promise((resolve) => { finishDownload = resolve; });
            const update = await api.check();
            if (update.version !== '2.34.0' || update.currentVersion !== '2.33.1') throw new Error('update');
            const events = [];
            const pending = update.download((e) => events.push(e));
            await new Promise((resolve) => setTimeout(resolve, 0));
            __fire__(__calls__[1].args.onEvent, {event: 'Started', data: {contentLength: 1}});
            finishDownload();
            await pending;
            await update.install();
            await update.downloadAndInstall();
            await update.close();
            if (events.length !== 1) throw new Error('progress');)",
         {"plugin:updater|check", "plugin:updater|download",
          "plugin:updater|install", "plugin:updater|download_and_install",
          "plugin:resources|close"}},
        {R"(__overrides__['plugin:updater|check'] = null;
            if (await api.check() !== null) throw new Error('no update expected');)",
         {"plugin:updater|check"}},
        {R"(__overrides__['plugin:updater|check'] = {available: false};
            if (await api.check() !== null) throw new Error('up to date expected');)",
         {"plugin:updater|check"}}}},
  };
  return cases;
}

JsonValue Texts(const std::vector<const char*>& texts) {
  JsonValue array(base::json::kJsonArray);
  for (const char* text : texts)
    array.AddaJsonObject(text);
  return array;
}

// Runs `command`; its exit status and everything it printed.
int RunCommand(const std::string& command, std::string* output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr)
    return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    output->append(buffer, n);
  int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PageScriptsTest, TenScriptsInPluginKeyOrder) {
  std::span<const PluginPageScript> scripts = PluginPageScripts();
  ASSERT_EQ(scripts.size(), Cases().size());
  for (size_t i = 0; i < scripts.size(); ++i) {
    EXPECT_EQ(scripts[i].plugin_key, Cases()[i].plugin_key);
    EXPECT_EQ(scripts[i].property, Cases()[i].property);
    if (i > 0) {
      EXPECT_LT(scripts[i - 1].plugin_key, scripts[i].plugin_key);
    }
    // Each defines its object on the page global.
    EXPECT_NE(
        scripts[i].text.find("globalThis." + std::string(kPageGlobalName)),
        std::string_view::npos)
        << scripts[i].plugin_key;
  }
}

class PageScriptRunTest : public testing::TestWithParam<size_t> {};

TEST_P(PageScriptRunTest, DefinesItsObjectAndInvokesItsCommands) {
  const std::string node = TAVELIN_NODE;
  if (node.empty() || node.ends_with("-NOTFOUND") ||
      !std::filesystem::exists(node)) {
    GTEST_SKIP() << "node is not installed";
  }
  const ScriptCase& c = Cases()[GetParam()];
  const PluginPageScript& script = PluginPageScripts()[GetParam()];
  SCOPED_TRACE(c.plugin_key);

  util::file::TempDirForTest dir;
  ASSERT_FALSE(dir.path().empty());
  JsonValue job(base::json::kJsonObject);
  job.SetJsonObject("script", dir.Write("script.js", script.text));
  job.SetJsonObject("global", std::string(kPageGlobalName));
  job.SetJsonObject("property", c.property);
  job.SetJsonObject("functions", Texts(c.functions));
  job.SetJsonObject("enumerations", Texts(c.enumerations));
  job.SetJsonObject("refuse", Texts(c.refuse));
  JsonValue calls(base::json::kJsonArray);
  for (const Call& call : c.calls) {
    JsonValue item(base::json::kJsonObject);
    item.SetJsonObject("run", call.run);
    item.SetJsonObject("expect", Texts(call.expect));
    calls.AddaJsonObject(std::move(item));
  }
  job.SetJsonObject("calls", std::move(calls));
  const std::string job_path = dir.Write("job.json", job.ToCompactString());

  const std::string harness = std::string(TAVELIN_SOURCE_DIR) +
                              "/shell/config/testdata/page_script_harness.js";
  std::string output;
  int status = RunCommand("'" + node + "' '" + harness + "' '" + job_path + "'",
                          &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "ok\n");
}

INSTANTIATE_TEST_SUITE_P(AllScripts,
                         PageScriptRunTest,
                         testing::Range<size_t>(0, 10),
                         [](const testing::TestParamInfo<size_t>& info) {
                           std::string name = Cases()[info.param].property;
                           return name;
                         });

}  // namespace
}  // namespace tavelin::config

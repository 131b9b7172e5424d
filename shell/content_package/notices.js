// The notices page follows the theme like every built-in page.
if (window.__WEBSHELL__) window.followThemeSetting(window.__WEBSHELL__);

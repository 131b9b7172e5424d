# The shell's own texts.

app_name = Tavelin

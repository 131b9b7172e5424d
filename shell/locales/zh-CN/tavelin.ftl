# 外壳自己的文字。

app_name = Tavelin 助手

/* The peer of the text marker's accessibility road: for each process id on
 * its input, the selection of that process's focused text, read through the
 * accessibility bus with nothing else, printed on one line. */
#include <atspi/atspi.h>
#include <stdio.h>
#include <stdlib.h>

/* Answers each process id read from stdin with one line on stdout. print_selection finds the
   application with that id on the desktop, and focused_text searches its tree depth first, at most
   40 levels below the application, for a focused node that has a text interface. A focused node
   without one does not end the search; its children are still visited. The node found comes back
   with its own reference, which the caller releases. */
static AtspiAccessible* focused_text(AtspiAccessible* node, int depth) {
  if (depth > 40)
    return NULL;
  AtspiStateSet* set = atspi_accessible_get_state_set(node);
  const gboolean focused =
      set && atspi_state_set_contains(set, ATSPI_STATE_FOCUSED);
  if (set)
    g_object_unref(set);
  if (focused) {
    AtspiText* text = atspi_accessible_get_text_iface(node);
    if (text) {
      g_object_unref(text);
      return g_object_ref(node);
    }
  }
  const gint children = atspi_accessible_get_child_count(node, NULL);
  for (gint i = 0; i < children; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, NULL);
    if (!child)
      continue;
    AtspiAccessible* found = focused_text(child, depth + 1);
    g_object_unref(child);
    if (found)
      return found;
  }
  return NULL;
}

static void print_selection(int pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  AtspiAccessible* found = NULL;
  const gint apps = desktop ? atspi_accessible_get_child_count(desktop, NULL) : 0;
  for (gint i = 0; i < apps && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, NULL);
    if (!app)
      continue;
    if ((int)atspi_accessible_get_process_id(app, NULL) == pid)
      found = focused_text(app, 0);
    g_object_unref(app);
  }
  if (desktop)
    g_object_unref(desktop);
  gchar* selected = NULL;
  if (found) {
    AtspiText* text = atspi_accessible_get_text_iface(found);
    AtspiRange* range = text ? atspi_text_get_selection(text, 0, NULL) : NULL;
    /* An empty range, where start equals end, counts as no selection and gives an empty line. */
    if (range && range->start_offset < range->end_offset)
      selected = atspi_text_get_text(text, range->start_offset,
                                     range->end_offset, NULL);
    g_free(range);
    if (text)
      g_object_unref(text);
    g_object_unref(found);
  }
  /* Line breaks become spaces, so a selection over several lines still makes one line of output. */
  for (gchar* c = selected; c && *c; ++c) {
    if (*c == '\n')
      *c = ' ';
  }
  printf("%s\n", selected ? selected : "");
  /* A piped stdout is buffered in blocks; without the flush a caller waiting for this answer
     before sending the next id would hang. */
  fflush(stdout);
  g_free(selected);
}

int main(void) {
  /* 0 means initialised and 1 means it already was; only higher values are errors. */
  if (atspi_init() > 1)
    return 1;
  char line[64];
  while (fgets(line, sizeof(line), stdin))
    print_selection(atoi(line));
  return 0;
}

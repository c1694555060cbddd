// State shared by the sources of the environment module: the committed
// definitions that lookups see and the pending definitions of the load in
// progress.
#pragma once

#include <stddef.h>

namespace syss_env {

// One definition: the name, "=", the value and a NUL.
struct Node {
    Node *next;
    char text[];
};

extern Node *committed;
extern Node *pending;
extern int include_depth;

// The node of the list whose name is the first length characters of
// name, or null.
Node *find_in(Node *list, const char *name, size_t length);
// The text after the node's "=".
const char *value_of(const Node *node);

// Ends a load that is being abandoned: closes its open files, drops its
// pending definitions and sets the depth back to 0.
void abandon_load();

} // namespace syss_env

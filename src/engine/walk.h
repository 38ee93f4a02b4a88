// A walk over one subtree of a finished document, in document order, without
// a stack: down by first child, across by next sibling, up by parent.  It
// reads the document only through the exported accessors of qelml.h, so the
// engine, the R binding and the harness can all use it.
//
// Every node of the subtree is entered once and left once, a node's leave
// coming after the leaves of all its descendants (a node without children is
// left right after it is entered).  The state is a few plain fields, so a
// walker may live across calls that raise R errors.
//
//   qel_walker w = qel_walk_begin(doc, top);
//   while (qel_walk_next(&w)) {
//     if (w.entering) { ... w.node is opened; qel_walk_skip_children(&w)
//                       keeps the walk out of its children ... }
//     else            { ... w.node is closed ... }
//   }
//
// A node number outside the document is entered and left like a leaf, since
// it has no children.  The document must not change during the walk.
#ifndef QELML_ENGINE_WALK_H
#define QELML_ENGINE_WALK_H

#include "qelml.h"

struct qel_walker {
  const qel_document *doc;
  uint32_t top;   // the subtree's root; the walk ends when it is left
  uint32_t node;  // the current node (the top before the first step)
  // After an enter: the first child of node, which the walk visits next
  // (QEL_NONE when it has none or they are skipped).
  uint32_t child;
  // The current event: true when node was just entered, false when left.
  bool entering;
  bool started;  // the top has been entered
  bool done;
};

inline qel_walker qel_walk_begin(const qel_document *doc, uint32_t top) {
  return qel_walker{doc, top, top, QEL_NONE, false, false, false};
}

inline void qel_walk_enter_(qel_walker *w, uint32_t node) {
  w->node = node;
  w->child = qel_first_child(w->doc, node);
  w->entering = true;
}

// Moves to the next event; false once the top node has been left.
inline bool qel_walk_next(qel_walker *w) {
  if (w->done) return false;
  if (!w->started) {
    w->started = true;
    qel_walk_enter_(w, w->top);
    return true;
  }
  if (w->entering) {
    if (w->child != QEL_NONE) {
      qel_walk_enter_(w, w->child);
    } else {
      w->entering = false;  // a leaf is left at once
    }
    return true;
  }
  if (w->node == w->top) {
    w->done = true;
    return false;
  }
  const uint32_t sibling = qel_next_sibling(w->doc, w->node);
  if (sibling != QEL_NONE) {
    qel_walk_enter_(w, sibling);
  } else {
    w->node = qel_parent(w->doc, w->node);
  }
  return true;
}

// Right after an enter: the node's children are not visited and the next
// event leaves the node.
inline void qel_walk_skip_children(qel_walker *w) {
  if (w->entering) w->child = QEL_NONE;
}

// Right after an enter: whether children follow (and the node's leave comes
// after them rather than next).
inline bool qel_walk_has_children(const qel_walker *w) {
  return w->entering && w->child != QEL_NONE;
}

#endif  // QELML_ENGINE_WALK_H

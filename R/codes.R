# Codes the R functions pass to the C routines.  src/rbind/rbind.h holds the
# same table (enum rbind_axis, rbind_node_info_names).  The routines read any
# other axis as descendants and any other information code as the qualified
# name; the R functions pass only these.
codes <- list(
  # C_qel_select: which nodes below each start node.
  axis = list(
    children = 0L,         # every child node
    child_elements = 1L,   # child elements passing the name test
    descendants = 2L,      # descendant elements passing it
    first_descendant = 3L  # the first of those, or NA; one per start node
  ),
  # C_qel_node_info: what to report of each node.
  info = list(
    kind = "kind",
    local = "local",
    uri = "uri",
    prefix = "prefix",
    qname = "qname"
  )
)

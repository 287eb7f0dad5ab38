# The settings of a crew controller or launcher, to make another of the same
# settings on another launcher or of another class. Each argument that crew
# (or crew.cluster) takes in making one is a public field of the same name
# of what it made, so that every argument is taken, those that a newer
# version adds too; an argument whose field is NULL (one that crew no longer
# uses) keeps its default.

# The settings of `controller` other than its client and launcher, as
# crew::crew_controller() takes them.
controller_settings <- function(controller) {
  settings_as_fields(setdiff(names(formals(crew::crew_controller)), c("client", "launcher")), controller)
}

# The settings of `launcher`, as the nearest class of `generator`'s, or of
# those it inherits from, that defines initialize() takes them.
launcher_settings <- function(launcher, generator) {
  while (is.null(generator$public_methods$initialize)) generator <- generator$get_inherit()
  settings_as_fields(names(formals(generator$public_methods$initialize)), launcher)
}

settings_as_fields <- function(names, object) {
  fields <- intersect(names, ls(object))
  Filter(Negate(is.null), stats::setNames(lapply(fields, function(name) object[[name]]), fields))
}

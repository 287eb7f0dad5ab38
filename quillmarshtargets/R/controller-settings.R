# The settings of a crew controller other than its client and launcher, as
# crew::crew_controller() takes them: for a controller of the same settings
# on another launcher, or of another class.
controller_settings <- function(controller) {
  list(reset_globals = controller$reset_globals, reset_packages = controller$reset_packages,
       reset_options = controller$reset_options, garbage_collection = controller$garbage_collection,
       crashes_max = controller$crashes_max, backup = controller$backup)
}

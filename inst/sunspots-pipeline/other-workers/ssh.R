# Where the blocks run, on other hosts reached over SSH: a worker on each of
# `hosts`, started with ssh when the pipeline has blocks to compute and
# ended when it has been idle for a minute. Each host needs R and
# Quillmarsh; ssh must log in without a password, as it does with a key, and
# `ssh` is its command with options (which address, user and key a host name
# stands for is ssh's own business: ~/.ssh/config, or -F with a file). Each
# worker dials back to this session over TCP, encrypted with TLS, at
# `address`: by default this machine's address on its local network.
# To use it, put it in place of R/workers.R.
workers <- function(hosts = c("host1", "host2"), ssh = "ssh", address = NULL) {
  tls <- crew::crew_tls(mode = "automatic")
  client <- crew::crew_client(host = address, tls = tls)
  launcher <- ssh_launcher$new(workers = length(hosts), seconds_interval = 0.25, seconds_timeout = 60,
                               seconds_launch = 60, seconds_idle = 60, seconds_wall = Inf,
                               tasks_max = Inf, tasks_timers = 0L, tls = tls,
                               r_arguments = c("--no-save", "--no-restore"),
                               options_metrics = crew::crew_options_metrics())
  launcher$hosts <- hosts
  launcher$ssh <- c(ssh, "-o", "BatchMode=yes", "-o", "ServerAliveInterval=10", "-o", "ServerAliveCountMax=3")
  controller <- crew::crew_controller(client = client, launcher = launcher)
  controller$validate()
  controller
}

# crew's launcher of a worker on the next of the hosts, in turn: the
# smallest launcher plugin, as crew's guide to them writes one.
ssh_launcher <- R6::R6Class(
  classname = "ssh_launcher",
  inherit = crew::crew_class_launcher,
  public = list(
    hosts = NULL,
    ssh = NULL,
    launch_worker = function(call) {
      host <- self$hosts[[1]]
      self$hosts <- c(self$hosts[-1], host)
      processx::process$new(self$ssh[[1]], c(self$ssh[-1], host, "Rscript", "--no-save", "--no-restore", "-e",
                                             shQuote(call)), cleanup = FALSE)
    }
  )
)

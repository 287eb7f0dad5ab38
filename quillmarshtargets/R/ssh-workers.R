#' Workers on other hosts, over SSH
#'
#' Workers of the pipeline on hosts reached over SSH. crew has no launcher
#' for them, and launches again, without end, a worker that can never connect.
#'
#' ssh_workers(hosts) returns a crew controller, for tar_option_set(
#' controller = ...), with a worker on each of `hosts` (as ssh names them; a
#' host named twice runs two), started with `ssh host Rscript -e ...` when
#' the pipeline has targets to compute and ended once idle for
#' `seconds_idle`; crew launches another where one has not connected after
#' `seconds_launch`. `ssh` is the ssh command, with options of its own (such
#' as -F or -i), as a character vector; `r_arguments` are Rscript's, as
#' crew's controllers take them, each quoted for the host's shell. It is the
#' smallest launcher plugin, as crew's guide to them (vignette("plugins",
#' package = "crew")) writes one, and one more thing, below: a run whose
#' workers cannot connect back fails, rather than wait.
#'
#' Each worker dials back to the session that runs tar_make() through a
#' tunnel that its ssh forwards from a port on the host to the session's port
#' on 127.0.0.1 here, encrypted with TLS; the session opens no port to the
#' network. The worker's connection is thereby ssh's, and ends when ssh ends:
#' once a host has not answered ssh for 30 seconds (cut off the network,
#' powered off, frozen), ssh ends, the session sees its worker lost, and crew
#' computes its block again on another worker. Without the tunnel, the
#' session would wait for a lost host for as long as TCP keeps trying: many
#' minutes, or for ever.
#'
#' A worker can fail before it ever connects: its host refuses to forward
#' (AllowTcpForwarding no), the port is taken there, or R or a package is
#' missing. Such a worker is reported in a message that names its host and
#' ends with its own words, ssh's or R's ("a worker started on host2 ended
#' with status 255 before it connected back to this session: Error: remote
#' port forwarding failed for listen port 41024"), and the run goes on with
#' the other hosts. Once a worker on every host has so failed, at a time when
#' none is connected, the run stops naming each host with its words ("no
#' worker could connect back to this session: host1 (status 255): ...;
#' host2 (status 1): ..."). No hosts, or a host missing (NA), empty or not a
#' character string, are refused at once ("`hosts` must be one or more host
#' names, none missing or empty").
#'
#' ssh runs with BatchMode=yes, so that it fails at once rather than wait for
#' a password that no one will type; ExitOnForwardFailure=yes, so that a
#' tunnel that cannot be made ends it; ConnectTimeout=30, so that a host that
#' does not answer fails its launch in 30 seconds; and ServerAliveInterval=10
#' with ServerAliveCountMax=3, so that it ends a session whose host has not
#' answered for 30 seconds. Which address, user and key a host name stands
#' for is ssh's own business: ~/.ssh/config, or -F with a file of its own.
#'
#' @section Engine gap:
#' Stands in for: crew 1.3.3 and crew.cluster 0.4.0 have no launcher for
#' hosts over SSH, and crew launches a worker that can never connect again
#' and again. Retired by: an SSH launcher in crew.cluster, and a crew that
#' reports a worker ending before it connects.
#'
#' @param hosts The host names, as ssh takes them.
#' @param ssh The ssh command, with options of its own, as a character vector.
#' @param seconds_launch How long a worker may take to connect, in seconds, before crew launches another.
#' @param seconds_idle How long a worker may idle, in seconds, before it ends.
#' @param r_arguments The command-line arguments of Rscript on the hosts.
#' @return A crew controller.
#' @export
ssh_workers <- function(hosts, ssh = "ssh", seconds_launch = 60, seconds_idle = 60,
                        r_arguments = c("--no-save", "--no-restore")) {
  # Without a host, crew would wait for ever for a worker that it never
  # launches.
  if (!is.character(hosts) || length(hosts) == 0 || anyNA(hosts) || !all(nzchar(hosts))) {
    stop("`hosts` must be one or more host names, none missing or empty", call. = FALSE)
  }
  tls <- crew::crew_tls(mode = "automatic")
  # The workers' tunnels end here, on the loopback address: the session
  # listens on no other.
  client <- crew::crew_client(host = "127.0.0.1", tls = tls)
  launcher <- ssh_launcher()$new(
    workers = length(hosts), seconds_interval = 0.25, seconds_timeout = 60, seconds_launch = seconds_launch,
    seconds_idle = seconds_idle, seconds_wall = Inf, tasks_max = Inf, tasks_timers = 0L, tls = tls,
    r_arguments = r_arguments, options_metrics = crew::crew_options_metrics()
  )
  launcher$hosts <- hosts
  launcher$ssh <- c(ssh, "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o", "ConnectTimeout=30",
                    "-o", "ServerAliveInterval=10", "-o", "ServerAliveCountMax=3")
  controller <- crew::crew_controller(client = client, launcher = launcher)
  controller$validate()
  controller
}

# crew's launcher of a worker on the host whose workers running here are
# fewest for the times it is named (one named twice runs two): crew
# launches a worker for each one that has ended, wherever it ran. crew calls
# launch_worker(), the one method that its guide to plugins has them
# write, only to launch, and launches again for a worker that never
# connected only after `seconds_launch`: so the launcher looks for workers
# that failed in scale(), which crew calls at every step of a run with the
# client's status. crew's client counts connections, but not whose: a
# worker's connection to the session is its ssh's, through the tunnel, so
# each step notes the workers whose ssh holds a connection to the session's
# port (ps::ps_connections()), and a worker that ends without having been
# so seen, with a status other than 0, has failed. The launcher keeps, of
# each host on which a worker so failed, the last failure's words, until a
# worker there connects.
ssh_launcher <- function() {
  R6::R6Class(
    classname = "quillmarsh_ssh_launcher",
    inherit = crew::crew_class_launcher,
    public = list(
      hosts = NULL,
      ssh = NULL,
      scale = function(status, throttle = NULL) {
        private$note_connected()
        private$stop_if_none_can_connect(status)
        super$scale(status, throttle)
      },
      # crew's settings of a worker, with the url of the tunnel of the
      # worker being launched, through which it dials the session.
      settings = function() {
        settings <- super$settings()
        if (!is.null(private$.worker_url)) settings$url <- private$.worker_url
        settings
      },
      # crew's call for a worker, made again for each, so that each dials
      # through its own tunnel.
      launch_worker = function(call) {
        host <- private$host_with_room()
        tunnel <- private$next_tunnel()
        private$.worker_url <- tunnel$url
        on.exit(private$.worker_url <- NULL)
        call <- self$call()
        errors <- tempfile("ssh-worker-")
        process <- processx::process$new(
          self$ssh[[1]],
          c(self$ssh[-1], "-R", tunnel$forward, host, "Rscript", shQuote(self$r_arguments), "-e", shQuote(call)),
          stdout = NULL, stderr = errors, cleanup = FALSE
        )
        worker <- new.env()
        worker$host <- host
        worker$process <- process
        worker$errors <- errors
        worker$connected <- FALSE
        private$.running <- c(private$.running, list(worker))
        process
      }
    ),
    private = list(
      .running = list(),
      .worker_url = NULL,
      .failed_hosts = character(),
      .tunnels = 0L,
      host_with_room = function() {
        alive <- Filter(function(worker) worker$process$is_alive(), private$.running)
        running <- table(factor(vapply(alive, function(worker) worker$host, ""), levels = unique(self$hosts)))
        named <- table(factor(self$hosts, levels = unique(self$hosts)))
        names(named)[[which.min(running / named)]]
      },
      # Each worker's tunnel starts at a port of its own on its host, so
      # that workers on one host do not take each other's: the ports after
      # the session's, in turn, passing over those taken here, which are
      # taken there too where a host is this machine itself.
      next_tunnel = function() {
        port <- private$session_port()
        repeat {
          private$.tunnels <- private$.tunnels + 1L
          remote <- 1024L + (port - 1024L + private$.tunnels) %% (65536L - 1024L)
          if (port_free_here(remote)) break
        }
        list(url = sub(":[0-9]+$", paste0(":", remote), self$url),
             forward = sprintf("127.0.0.1:%d:127.0.0.1:%d", remote, port))
      },
      session_port = function() as.integer(sub(".*:", "", self$url)),
      note_connected = function() {
        port <- private$session_port()
        for (worker in private$.running) {
          if (worker$connected || !holds_connection_to(worker$process, port)) next
          worker$connected <- TRUE
          private$.failed_hosts <- private$.failed_hosts[names(private$.failed_hosts) != worker$host]
        }
      },
      stop_if_none_can_connect = function(status) {
        alive <- vapply(private$.running, function(worker) worker$process$is_alive(), logical(1))
        ended <- private$.running[!alive]
        private$.running <- private$.running[alive]
        on.exit(unlink(vapply(ended, function(worker) worker$errors, "")))
        never_connected <- Filter(function(worker) {
          !worker$connected && worker$process$get_exit_status() != 0
        }, ended)
        for (worker in never_connected) {
          exit_status <- worker$process$get_exit_status()
          words <- last_error(readLines(worker$errors, warn = FALSE))
          private$.failed_hosts[[worker$host]] <- sprintf("%s (status %d): %s", worker$host, exit_status, words)
          message(sprintf("a worker started on %s ended with status %d before it connected back to this session: %s",
                          worker$host, exit_status, words))
        }
        failed <- private$.failed_hosts[unique(self$hosts)]
        if (anyNA(failed) || status[["connections"]] > 0) return(invisible())
        stop("no worker could connect back to this session: ", paste(sort(failed), collapse = "; "), call. = FALSE)
      }
    )
  )
}

# Whether the process, or one that it started (as a wrapper of ssh starts
# ssh), holds a connection to `port` on 127.0.0.1.
holds_connection_to <- function(process, port) {
  handles <- tryCatch({
    handle <- process$as_ps_handle()
    c(list(handle), ps::ps_children(handle, recursive = TRUE))
  }, error = function(e) list())
  any(vapply(handles, function(handle) {
    connections <- tryCatch(ps::ps_connections(handle), error = function(e) NULL)
    any(connections$rport %in% port & connections$raddr %in% "127.0.0.1")
  }, logical(1)))
}

# Whether a port of this machine is free to listen on.
port_free_here <- function(port) {
  listening <- tryCatch(serverSocket(port), error = function(e) NULL)
  if (!is.null(listening)) close(listening)
  !is.null(listening)
}

# The last error among a worker's lines of standard error: R's error, without
# the session information that crew's worker writes before it and the calls
# after it, or else (an error of ssh's own) the last lines.
last_error <- function(lines) {
  lines <- lines[!grepl("^(Calls:|Execution halted)", lines)]
  if (length(lines) == 0) return("(nothing on its standard error)")
  from <- c(rev(grep("^Error", lines)), max(1, length(lines) - 2))[[1]]
  paste(trimws(lines[from:length(lines)]), collapse = " ")
}

# An SSH server of the calling test's own, on a free port of 127.0.0.1, with
# a host key and a user key made for it, letting in the user who runs the
# tests (an sshd started by a user serves that user only), and an ssh
# configuration naming two hosts, host1 and host2, that both lead to it. The
# machine's own ssh setup and keys are not read or changed. Everything is
# stopped and removed when the test ends. Returns the configuration's path,
# for ssh -F. `sshd_lines` are further lines of sshd's configuration.
# Given a `network` (helper-hosts.R) with hosts host1 and host2, each of them
# runs an sshd of its own at its address instead, reached from the network's
# head.
local_sshd <- function(sshd_lines = character(), network = NULL, env = parent.frame()) {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_daemons_tested()
  programs <- c(sshd = ssh_program("sshd"), ssh = ssh_program("ssh"), `ssh-keygen` = ssh_program("ssh-keygen"))
  if (!all(nzchar(programs))) skip(paste("no sshd, ssh or ssh-keygen:", paste(names(programs)[!nzchar(programs)], collapse = ", ")))
  skip_if_not_installed("processx")
  skip_if_not_installed("withr")

  dir <- withr::local_tempdir("quillmarsh-sshd-", .local_envir = env)
  path <- function(...) file.path(dir, ...)
  for (key in c("host_key", "user_key")) {
    processx::run(programs[["ssh-keygen"]], c("-q", "-t", "ed25519", "-N", "", "-C", key, "-f", path(key)))
  }
  file.copy(path("user_key.pub"), path("authorized_keys"))
  Sys.chmod(path("authorized_keys"), "0600")
  # As root, sshd wants its privilege-separation folder, which only the
  # machine's own SSH service makes.
  privilege_separation <- "/run/sshd"
  if (is_root() && !dir.exists(privilege_separation)) {
    dir.create(privilege_separation, mode = "0755")
    withr::defer(unlink(privilege_separation, recursive = TRUE), envir = env)
  }

  hosts <- c("host1", "host2")
  if (is.null(network)) {
    addresses <- c(host1 = "127.0.0.1", host2 = "127.0.0.1")
    port <- parallelly::freePort(ports = 20000:60000)
    servers <- c(localhost = "127.0.0.1")
    start_sshd <- function(server, ...) processx::process$new(programs[["sshd"]], ...)
    ssh_from_head <- function(args) processx::run(programs[["ssh"]], args, error_on_status = FALSE)
  } else {
    addresses <- servers <- network$addresses[hosts]
    port <- 22L
    start_sshd <- function(server, ...) start_on_host(network, server, programs[["sshd"]], ...)
    ssh_from_head <- function(args) {
      entered <- enter(network, network$hosts[[1]])
      processx::run(entered[[1]], c(entered[-1], programs[["ssh"]], args), error_on_status = FALSE)
    }
  }
  user <- Sys.info()[["effective_user"]]
  sshds <- lapply(names(servers), function(server) {
    config <- path(paste0("sshd_config-", server))
    writeLines(c(
      # IPv4 only, for the workers' reverse tunnels too: where localhost is
      # also ::1, a tunnel's end on ::1 would take the port the test's own R
      # listens on over IPv4, and tunnels on one machine would lead into each
      # other.
      "AddressFamily inet",
      paste("ListenAddress", servers[[server]]),
      paste("Port", port),
      paste("HostKey", path("host_key")),
      paste("PidFile", path(paste0("sshd-", server, ".pid"))),
      paste("AuthorizedKeysFile", path("authorized_keys")),
      paste("AllowUsers", user),
      "AuthenticationMethods publickey",
      "PermitRootLogin prohibit-password",
      "UsePAM no",
      # The keys lie in a private folder below /tmp, which everyone may write
      # to and which sshd's strict checks would refuse.
      "StrictModes no",
      # The workers find the package where the test installed it.
      "AcceptEnv R_LIBS",
      "LogLevel ERROR",
      sshd_lines
    ), config)
    start_sshd(server, c("-D", "-e", "-f", config), stdout = path(paste0("sshd-", server, ".out")),
               stderr = "2>&1", cleanup = TRUE)
  })
  withr::defer(for (sshd in sshds) stop_daemon(sshd), envir = env)

  writeLines(unlist(lapply(hosts, function(host) c(
    paste("Host", host),
    paste("  HostName", addresses[[host]]),
    "  AddressFamily inet",
    paste("  Port", port),
    paste("  User", user),
    paste("  IdentityFile", path("user_key")),
    "  IdentitiesOnly yes",
    "  BatchMode yes",
    paste("  UserKnownHostsFile", path("known_hosts")),
    "  StrictHostKeyChecking yes",
    paste("  SetEnv R_LIBS=", paste(.libPaths(), collapse = ":"), sep = "")
  ))), path("ssh_config"))
  host_key <- readLines(path("host_key.pub"))
  # ssh names a host at its standard port by its address alone.
  known_as <- if (port == 22L) unique(addresses) else sprintf("[%s]:%d", unique(addresses), port)
  writeLines(paste(known_as, host_key), path("known_hosts"))

  # Ready once a login to each host works.
  logged_in <- function(host) ssh_from_head(c("-F", path("ssh_config"), host, "true"))$status == 0
  deadline <- Sys.time() + 60
  while (!all(vapply(hosts, logged_in, logical(1)))) {
    if (Sys.time() > deadline) {
      logs <- list.files(dir, "^sshd-.*[.]out$", full.names = TRUE)
      stop("no login through the test's sshd:\n", paste(unlist(lapply(logs, readLines)), collapse = "\n"))
    }
    Sys.sleep(0.1)
  }
  path("ssh_config")
}

# The full path of an OpenSSH program, from PATH or the system folders that
# hold sshd; "" when there is none.
ssh_program <- function(name) {
  found <- Sys.which(name)
  if (nzchar(found)) return(unname(found))
  candidates <- file.path(c("/usr/sbin", "/usr/local/sbin", "/sbin"), name)
  c(candidates[file.exists(candidates)], "")[[1]]
}

# sshd's configuration for a host from which this machine cannot be
# reached: every command of a login runs in a network namespace of its own,
# which has no interface but its own loopback.
sshd_without_way_back <- function() {
  unshare <- c(Sys.which("unshare"), if (!is_root()) "--map-root-user", "--net")
  if (!nzchar(unshare[[1]]) || system2(unshare[[1]], c(unshare[-1], "true"), stdout = FALSE, stderr = FALSE) != 0) {
    skip("a network namespace cannot be made here (unshare --net)")
  }
  sprintf('ForceCommand exec %s /bin/sh -c "$SSH_ORIGINAL_COMMAND"', paste(unshare, collapse = " "))
}

# The code of the pipeline's R/workers.R for the article's workers over SSH
# (the workers-ssh.R template), as the SSH server of `ssh_config` serves
# them.
article_ssh_workers <- function(ssh_config) {
  c(readLines(system.file("templates", "workers-ssh.R", package = "quillmarshtargets")),
    "article_workers <- workers",
    sprintf("workers <- function() article_workers(ssh = c('ssh', '-F', %s))", deparse(ssh_config)))
}

# parallelly's workers dial back through a tunnel that ssh forwards from the
# host to localhost here. Where the host's sshd refuses to forward, they
# never connect, and parallelly waits for them without end: this stops first,
# with ssh's words. Where the host (this machine) does not know localhost,
# as a minimal system without /etc/hosts, the recipe cannot work: it skips.
require_tunnel_back <- function(ssh_config) {
  port <- parallelly::freePort(ports = 20000:60000)
  tunnel <- processx::run(ssh_program("ssh"), c(
    "-F", ssh_config, "-o", "ExitOnForwardFailure=yes", "-R", sprintf("%d:localhost:%d", port, port),
    "host1", "timeout", "10", "getent", "hosts", "localhost"
  ), error_on_status = FALSE, stderr_to_stdout = TRUE, timeout = 60)
  # getent's status for a name it does not know, and timeout's for a look-up
  # that waits on name servers instead
  if (tunnel$status %in% c(2, 124)) {
    skip("this machine does not know localhost (no /etc/hosts entry), through which the workers connect back")
  }
  if (tunnel$status != 0) {
    stop("workers on the hosts cannot connect back through ssh's tunnel: ", trimws(tunnel$stdout), call. = FALSE)
  }
}

#pragma once

// The probe's side of a job: receives the suspect's mapped files and the job from
// the tracer over sock, asks it for samples and bytes as the job needs them, and
// sends one result (named texts, each bounded and escaped). Runs unprivileged,
// after EnterSandbox.

namespace vesk::probe {

// The probe's exit status.
int RunProbeJob(int sock);

}  // namespace vesk::probe

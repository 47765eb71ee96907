export function ReportIssuePage() {
  return <h1>Report Issue</h1>;
}

export function ComposeHistoryPage() {
  return <h1>Recent drafts</h1>;
}

export function OverlayPage() {
  return <h1>Select region</h1>;
}
